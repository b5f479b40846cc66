// Boards the server cannot append to, or whose appends it cannot record:
// said at start-up, not found out by every session.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace {

// Ends in CR LF; on the console the cause follows it directly, so the tests join the two into one
// string to look for.
const std::string cannotAppend = "No se pueden guardar figuras en la pizarra.\r\n";

// The complete standard error expected of such a server, LF included; the tests compare for
// equality, so any further output fails them.
std::string unrecorded(const std::filesystem::path& board, std::string_view cause) {
    return cat("pizarra: warning: appends to ", board.string(), " go unrecorded, as ", cause,
               ": a figure that a kill cuts short stays in the board\n");
}

// True only for exit status 0. The shell splits the command, so paths in it must need no quoting,
// and its standard error is discarded.
bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// A figure sent now is in the replay of the next client.
void expectFigureStored(std::uint16_t port, const std::string& before, const char* name) {
    // The replay comes to a client that has just connected, so each try opens a new one. `before`
    // must be the whole board so far: with "uno\n" the client has to read exactly "uno\nnueva\n".
    LineClient sender = LineClient::greeted(port);
    sender.send("nueva\n");
    EXPECT_TRUE(eventually([&] {
        LineClient replayed = LineClient::greeted(port);
        return replayed.readFor(300ms) == before + "nueva\n";
    })) << name;
}

// A figure sent now ends its session, saying why, as the start-up line did.
void expectFigureRefused(std::uint16_t port, const std::filesystem::path& out, const std::string& reason,
                         const char* name) {
    // Counts the failure in the whole console file and wants exactly one, so it can be called once
    // per server for a given reason.
    LineClient sender = LineClient::greeted(port);
    sender.send("nueva\n");
    EXPECT_TRUE(eventually([&] { return countOf(readFile(out), cat(consoleLine::sessionFailed, reason)) == 1; }))
        << name << readFile(out);
}

// The file's own flags, on the file system of the temporary directory.
TEST(BoardRights, FlagsThatStopAppendsOrRecordsAreSaidAtStartUp) {
    struct Case {
        const char* name;
        const char* flag;
        std::string console;  // said on the console, after the path
        const char* cause;    // said on standard error, or nothing
    };
    // An append-only file still takes figures, so there is just a warning on standard error. An
    // immutable one cannot be opened for appending, so the console says so and no warning is
    // expected. An empty `console` marks the first kind, and the checks below branch on it.
    const Case cases[] = {
        {"append-only", "+a", "", "the file takes no extended attributes (append-only?)"},
        {"immutable", "+i", ": Operation not permitted\n", nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::filesystem::path board = dir / "board.pz";
        // Written before the flag is set, since the flag would stop this write as well.
        writeFile(board, "uno\n");
        if (!run(cat("chattr ", c.flag, " ", board.string())))
            GTEST_SKIP() << "chattr " << c.flag << " fails here (not root, or a file system without the flag)";
        {
            // Lives in an inner block, so the server is stopped before the flag is taken off the
            // file.
            auto server = Server::listening(dir.path(), board.string());
            const std::string said = cat(cannotAppend, "IOError: open ", board.string(), c.console);
            EXPECT_EQ(countOf(server->out(), cannotAppend), c.console.empty() ? 0u : 1u) << c.name << server->out();
            if (!c.console.empty()) {
                EXPECT_EQ(countOf(server->out(), said), 1u) << c.name << server->out();
                expectFigureRefused(server->port(), dir / ".server-stdout",
                                    cat("IOError: open ", board.string(), c.console), c.name);
            } else {
                expectFigureStored(server->port(), "uno\n", c.name);
            }
            EXPECT_EQ(server->err(), c.cause ? unrecorded(board, c.cause) : "") << c.name;
        }
        // c.flag + 1 skips the plus sign, so "+a" gives "chattr -a". With the flag left on,
        // TempDir could not remove the file.
        EXPECT_TRUE(run(cat("chattr -", c.flag + 1, " ", board.string()))) << c.name;
    }
}

// Mounts made for the server alone, in a mount namespace of its own: a file
// system that keeps no user extended attributes (ramfs), and one mounted
// read-only.
TEST(BoardRights, MountsThatStopAppendsOrRecordsAreSaidAtStartUp) {
    // Tries a namespace with the harmless command true first, so that missing rights skip the test
    // instead of failing it.
    if (!run("/usr/bin/unshare -m --propagation private true"))
        GTEST_SKIP() << "cannot make a mount namespace (not root?)";
    struct Case {
        const char* name;
        const char* mode;  // rw or ro
        std::string console;
        const char* cause;
    };
    const Case cases[] = {
        {"without user extended attributes", "rw", "", "its file system keeps no user extended attributes"},
        {"read-only mount", "ro", ": Read-only file system\n", nullptr},
    };
    // $1 is the mount point, $2 the mode, and the rest the server's command line, which remains
    // after shift 2. The board is written before the remount, as a read-only mount would refuse
    // it. exec puts the server in the shell's place, so the pid of the child is the server's own
    // and stopping the child stops the server.
    const char* const script =
        "mount -t ramfs none \"$1\" && printf 'uno\\n' > \"$1/board.pz\" && "
        "{ [ \"$2\" = rw ] || mount -o remount,ro \"$1\"; } && shift 2 && exec \"$@\"";
    for (const Case& c : cases) {
        TempDir dir;
        const std::filesystem::path mount = dir / "mnt";
        std::filesystem::create_directory(mount);
        const std::filesystem::path board = mount / "board.pz";
        const ChildOptions options = Server::optionsIn(dir.path());
        // Server::listening would run the bare binary, so the launch is spelled out here with the
        // same options and the same listening check.
        Launched server = launchListening(
            [&](std::uint16_t port) {
                // The second "sh" is the script's $0, which makes the mount point its $1. Private
                // propagation keeps the mount out of the surrounding namespace.
                return std::vector<std::string>{"/usr/bin/unshare",
                                                "-m",
                                                "--propagation",
                                                "private",
                                                "sh",
                                                "-c",
                                                script,
                                                "sh",
                                                mount,
                                                c.mode,
                                                serversUnderTest().binary,
                                                std::to_string(port),
                                                board};
            },
            options,
            [&](ChildProcess& child, std::uint16_t port) { return serversUnderTest().listens(child, port, options); },
            "the server in a mount namespace");
        // The output files lie in dir, outside the mount, and can be read from here. The board
        // cannot, as its file system exists only in the server's namespace, so the checks go by
        // output and clients.
        const std::string out = readFile(options.outFile);
        if (!c.console.empty()) {
            EXPECT_EQ(countOf(out, cat(cannotAppend, "IOError: open ", board.string(), c.console)), 1u)
                << c.name << out;
            expectFigureRefused(server.port, options.outFile, cat("IOError: open ", board.string(), c.console), c.name);
        } else {
            EXPECT_EQ(countOf(out, cannotAppend), 0u) << c.name << out;
            expectFigureStored(server.port, "uno\n", c.name);
        }
        EXPECT_EQ(readFile(options.errFile), c.cause ? unrecorded(board, c.cause) : "") << c.name;
    }
}

}  // namespace
