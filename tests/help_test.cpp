// --help and --version of the server and the board tool: they print, exit
// with status 0, and start nothing.
#include <gtest/gtest.h>

#include "harness.h"

#ifndef PIZARRA_BOARD_BIN
#error "PIZARRA_BOARD_BIN must name the pizarra-board binary"
#endif

namespace {

// Runs each program and flag pair of a table as a child process in a fresh temporary directory,
// its output captured in files there. Once the child has exited, the captured text and the
// directory's contents are checked. A row names one text to look for, so a command repeats when
// two are wanted.
struct Case {
    const char* program;
    const char* flag;
    std::string outStart;  // what standard output begins with
    std::string outHolds;  // and holds somewhere
};

TEST(HelpAndVersion, PrintExitZeroAndStartNothing) {
    const std::string version = PIZARRA_VERSION;
    const Case cases[] = {
        {PIZARRA_BIN, "--help", "Usage: pizarra <port> <file>\n", "--version"},
        {PIZARRA_BIN, "-h", "Usage: pizarra <port> <file>\n", "--help"},
        {PIZARRA_BIN, "--help", "Usage: pizarra <port> <file>\n", "redis+sentinel://"},
        {PIZARRA_BIN, "--version", "pizarra " + version + "\n", ""},
        {PIZARRA_BOARD_BIN, "--help", "Usage: pizarra-board ", "--version"},
        {PIZARRA_BOARD_BIN, "-h", "Usage: pizarra-board ", "--help"},
        {PIZARRA_BOARD_BIN, "--version", "pizarra-board " + version + "\n", ""},
    };
    for (const Case& c : cases) {
        const std::string name = cat(c.program, " ", c.flag);
        TempDir dir;
        ChildOptions options;
        // A file the program made under a relative path would land here, where the scan below
        // finds it.
        options.workingDirectory = dir.path();
        options.outFile = dir / ".stdout";
        options.errFile = dir / ".stderr";
        ChildProcess child({c.program, c.flag}, options);
        // A server that listens, on 1025 or elsewhere, never ends by itself.
        ASSERT_EQ(child.waitExit(30s), 0) << name;
        const std::string out = readFile(options.outFile);
        EXPECT_TRUE(out.starts_with(c.outStart)) << name << ": " << out;
        EXPECT_NE(out.find(c.outHolds), std::string::npos) << name << ": " << out;
        // A starting server prints this line first on its console, so its absence shows that no
        // start began.
        EXPECT_EQ(out.find(consoleLine::port), std::string::npos) << name << ": " << out;
        EXPECT_EQ(readFile(options.errFile), "") << name;
        // The two capture files share the directory, so names beginning with ".std" are left out.
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (!entry.path().filename().string().starts_with(".std")) made.push_back(entry.path().filename());
        // The message is evaluated only on failure, so front() is never called on an empty vector.
        EXPECT_TRUE(made.empty()) << name << " made " << made.front();
    }
}

}  // namespace
