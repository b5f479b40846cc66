// The server's command line, start-up lines and start-up failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"

namespace {

// Starts the server with chosen arguments and checks its exit status, its output and the board
// file. Tests of a good start wait for the listening line, which comes last, before they connect
// or compare output. Tests of a failed start wait for the exit and then compare what was printed,
// which shows how far the start got: startLines gives the lines that precede listening. Each
// server runs in a temporary directory of its own, so relative board paths do not meet.
const std::string listening = cat(consoleLine::listening, "\n");

// The port is a plain int so that values no socket can take, such as 65536 or -1, can be expected
// too. The board path must be given in absolute form, as the server prints it.
std::string startLines(int port, const std::string& boardPath) {
    return cat(consoleLine::port, std::to_string(port), "\n", consoleLine::board, boardPath, "\n",
               consoleLine::workersReady, "\n");
}

TEST(Startup, ExistingBoardIsReportedAndLeftUnchanged) {
    TempDir dir;
    // The last line has no LF on purpose: starting up must not add one.
    writeFile(dir / "board.pz", "uno\ndos");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    EXPECT_EQ(server->out(), startLines(server->port(), (dir / "board.pz").string()) + listening);
    EXPECT_EQ(readFile(dir / "board.pz"), "uno\ndos");
}

TEST(Startup, MissingBoardIsCreatedEmptyAndRelativePathIsMadeAbsolute) {
    TempDir dir;
    // The relative name is resolved against the directory the server is started in, which is the
    // first argument here.
    auto server = Server::listening(dir.path(), "nuevo.pz");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "nuevo.pz"));
    EXPECT_EQ(std::filesystem::file_size(dir / "nuevo.pz"), 0u);
    EXPECT_NE(server->out().find(cat(consoleLine::board, (dir / "nuevo.pz").string(), "\n")), std::string::npos)
        << server->out();
}

TEST(Startup, BoardThatIsNotARegularFileIsAnErrorBeforeAnyWorkerStarts) {
    struct Case {
        const char* name;
        // Has to return void, because ASSERT_EQ in the FIFO case leaves the function with a plain
        // return.
        void (*make)(const std::filesystem::path&);
    };
    const Case cases[] = {
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.make(dir / "board");
        Server server(dir.path(), {"0", (dir / "board").string()});
        EXPECT_EQ(server.waitExit(), 1) << c.name;
        // The failure is the whole output: not even the port line comes before it.
        EXPECT_EQ(server.out(),
                  cat(consoleLine::startFailed, "IOError: open ", (dir / "board").string(), ": Not a regular file\n"))
            << c.name;
    }
}

// A symbolic link that points nowhere yet: its file is made, and used.
TEST(Startup, BoardPathThatIsADanglingLinkGetsItsFile) {
    TempDir dir;
    std::filesystem::create_symlink(dir / "destino.pz", dir / "board.pz");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "destino.pz"));
    LineClient client = LineClient::greeted(server->port());
    client.send("por el enlace\n");
    EXPECT_TRUE(eventually([&] { return readFile(dir / "destino.pz") == "por el enlace\n"; }));
}

// Any argument count but two: the usage line, port 1025 and a new board in
// the current directory. These share port 1025, so they run one by one.
TEST(Startup, OtherArgumentCountsFallBackToDefaults) {
    if (!portIsFree(1025)) GTEST_SKIP() << "port 1025 is taken on this machine";
    // A single "4000" is a valid port and is still ignored, as is the first of three arguments:
    // the count alone decides.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"4000"}, {"--verbose"}, {"4000", "a.pz", "extra"}}) {
        TempDir dir;
        Server server(dir.path(), args);
        ASSERT_TRUE(server.waitFor(listening, 1, 30s)) << args.size() << " arguments: " << server.out() << server.err();
        std::vector<std::filesystem::path> boards;
        // The server picks the name of the default board, so it is found by its prefix and suffix,
        // and exactly one must exist.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("pizarra") && name.ends_with(".pz")) boards.push_back(entry.path());
        }
        ASSERT_EQ(boards.size(), 1u) << args.size() << " arguments";
        EXPECT_EQ(std::filesystem::file_size(boards[0]), 0u);
        EXPECT_EQ(server.out(), cat(consoleLine::usage, PIZARRA_BIN, consoleLine::usageEnd, "\n",
                                    startLines(1025, boards[0].string()), listening))
            << args.size() << " arguments";
        LineClient client = LineClient::greeted(1025);
        client.send("figura\n");
        EXPECT_TRUE(eventually([&] { return readFile(boards[0]) == "figura\n"; }));
    }
}

TEST(Startup, PortThatIsNotANumberEndsWithStatusOneAndNothingOnStdout) {
    // Some of these would pass a lax parser: "12x" and "1025.0" begin with a number, " 80" has a
    // leading space, and 2147483648 is one more than a 32-bit int can hold.
    for (const char* port : {"abc", "", "12x", " 80", "1025.0", "2147483648", "+-1", "0x10"}) {
        TempDir dir;
        Server server(dir.path(), {port, "board.pz"});
        EXPECT_EQ(server.waitExit(10s), 1) << "port '" << port << "'";
        EXPECT_EQ(server.out(), "") << "port '" << port << "'";
        EXPECT_NE(server.err(), "") << "port '" << port << "'";
        // The port is parsed before the board is touched, so no file is left behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "board.pz")) << "port '" << port << "'";
    }
}

TEST(Startup, PortOutOfRangeEndsWithStatusOneAfterTheStartLines) {
    // These parse as int, so the start goes on to the workers and fails when the port is used;
    // 65536 is one above the highest port. The error goes to stderr, leaving the start lines alone
    // on stdout.
    for (const int port : {65536, -1, 2147483647}) {
        TempDir dir;
        Server server(dir.path(), {std::to_string(port), (dir / "b.pz").string()});
        EXPECT_EQ(server.waitExit(30s), 1) << port;
        EXPECT_EQ(server.out(), startLines(port, (dir / "b.pz").string())) << port;
        EXPECT_NE(server.err().find("out of range"), std::string::npos) << server.err();
    }
}

TEST(Startup, PortInUseIsAnErrorWithStatusOne) {
    TempDir dir;
    auto first = Server::listening(dir.path(), "a.pz");
    TempDir other;
    Server second(other.path(), {std::to_string(first->port()), (other / "b.pz").string()});
    EXPECT_EQ(second.waitExit(30s), 1);
    // The bind comes after the workers are ready, so its failure follows the full start lines, on
    // stdout.
    EXPECT_EQ(second.out(), startLines(first->port(), (other / "b.pz").string()) +
                                cat(consoleLine::startFailed, "IOError: bind: Address already in use\n"));
}

TEST(Startup, BoardInMissingDirectoryIsAnErrorBeforeAnyWorkerStarts) {
    TempDir dir;
    // A missing board file is created, but a missing directory on its path is not.
    const std::string board = (dir / "no-such-dir" / "b.pz").string();
    Server server(dir.path(), {"0", board});
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_EQ(server.out(), cat(consoleLine::startFailed, "IOError: open ", board, ": No such file or directory\n"));
}

TEST(Startup, PortZeroListensOnAPortTheSystemPicks) {
    TempDir dir;
    Server server(dir.path(), {"0", "b.pz"});
    EXPECT_TRUE(server.waitFor(listening, 1, 30s));
    // The port line repeats the argument, 0, and not the port the system picked.
    EXPECT_TRUE(server.out().starts_with(cat(consoleLine::port, "0\n"))) << server.out();
}

}  // namespace
