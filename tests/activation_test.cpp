// The server started by its socket, as systemd starts a socket-activated
// service (played here by the test: its listening socket as descriptor 3,
// LISTEN_PID and LISTEN_FDS): it serves that socket and binds nothing of
// its own; what cannot be listened on is refused as a failed bind is. And
// the idle stop: with --idle-stop the server stops by itself, in order,
// after a while with no session, never during one, and a connection that
// comes then waits on the socket for the next start.
#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"

namespace {

std::string startLines(std::uint16_t port, const std::string& board) {
    return cat(consoleLine::port, std::to_string(port), "\n", consoleLine::board, board, "\n",
               consoleLine::workersReady, "\n", consoleLine::listening, "\n");
}

const std::string idleLine = "Parada por inactividad (1 s sin sesiones)\n";

ChildOptions optionsIn(const TempDir& dir) {
    ChildOptions options;
    options.workingDirectory = dir.path();
    options.outFile = dir / ".stdout";
    options.errFile = dir / ".stderr";
    return options;
}

// The server with `arguments`, given `listener` as systemd gives its socket.
ChildProcess startActivated(const ChildOptions& base, const Fd& listener, const std::vector<std::string>& arguments,
                            const std::string& listenFds = "1") {
    ChildOptions options = base;
    options.listenDescriptor = listener.get();
    options.listenFds = listenFds;
    std::vector<std::string> argv{PIZARRA_BIN};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ChildProcess(argv, options);
}

bool consoleShows(const ChildOptions& options, std::string_view text, Millis limit = 30s) {
    return eventually([&] { return readFile(options.outFile).find(text) != std::string::npos; }, limit);
}

// This process's environment and `added`.
std::vector<std::string> environmentWith(std::initializer_list<std::string> added) {
    std::vector<std::string> variables;
    for (char** variable = ::environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
    variables.insert(variables.end(), added);
    return variables;
}

// For launchListening: whether the server just started on its own port
// listens (false: it ended first, as when another process took the port).
ListenCheck listensPerConsole(const ChildOptions& options) {
    return [&options](ChildProcess& child, std::uint16_t) {
        const auto listens = [&] {
            return readFile(options.outFile).find(consoleLine::listening) != std::string::npos;
        };
        eventually([&] { return listens() || !child.running(); }, 30s);
        return child.running() && listens();
    };
}

std::string inodeOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "";
    return cat("socket:[", std::to_string(status.st_ino), "]");
}

// The sockets process `pid` holds that listen on TCP, by their inodes: the
// kernel's tables tell without a connection, which would show on the console.
std::set<std::string> listeningSockets(pid_t pid) {
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::istringstream rows(readFile(table));
        for (std::string row; std::getline(rows, row);) {
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, probes, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> probes >> inode;
            if (state == "0A") listening.insert(cat("socket:[", inode, "]"));  // LISTEN
        }
    }
    std::set<std::string> held;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (listening.contains(target)) held.insert(target);
    }
    return held;
}

// The "flags:" of a descriptor of process `pid` (octal in /proc), close-on-exec among them.
long descriptorFlags(pid_t pid, int fd) {
    std::istringstream info(readFile(cat("/proc/", std::to_string(pid), "/fdinfo/", std::to_string(fd))));
    for (std::string key; info >> key;) {
        if (key != "flags:") continue;
        std::string octal;
        info >> octal;
        return std::stol(octal, nullptr, 8);
    }
    return -1;
}

TEST(Activation, APassedSocketIsServedAndNoPortIsBound) {
    TempDir dir;
    const std::string board = (dir / "board.pz").string();
    writeFile(board, "linea 0 0 1 1\n");
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);  // blocking, as a socket systemd made may be
    const std::uint16_t named = freePort();    // on the command line: only the console's
    const ChildOptions options = optionsIn(dir);
    ChildProcess server = startActivated(options, listener, {std::to_string(named), board});
    ASSERT_TRUE(consoleShows(options, consoleLine::listening)) << readFile(options.outFile);
    EXPECT_EQ(readFile(options.outFile), startLines(named, board));
    EXPECT_EQ(listeningSockets(server.pid()), std::set<std::string>{inodeOf(listener.get())})
        << "the server listens on the socket passed, and on nothing else";
    EXPECT_TRUE(descriptorFlags(server.pid(), 3) & O_CLOEXEC);
    EXPECT_TRUE(::fcntl(listener.get(), F_GETFL) & O_NONBLOCK)
        << "the accept loop takes what is queued without blocking";

    LineClient drawer = LineClient::greeted(port);
    EXPECT_EQ(drawer.readLine(), "linea 0 0 1 1");
    drawer.send("circulo 5 5 2\n");
    EXPECT_TRUE(eventually([&] { return readFile(board) == "linea 0 0 1 1\ncirculo 5 5 2\n"; }));
    LineClient next = LineClient::greeted(port);
    EXPECT_EQ(next.readLine(), "linea 0 0 1 1");
    EXPECT_EQ(next.readLine(), "circulo 5 5 2");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.waitExit(10s), 0);
    EXPECT_EQ(readFile(options.errFile), "");
}

TEST(Activation, WhatCannotBeListenedOnIsRefusedAsAFailedBind) {
    enum class Passed { listener, unlistened, datagram, file };
    struct Case {
        const char* name;
        Passed passed;
        std::string listenFds;
        std::string error;
    };
    const Case cases[] = {
        {"two descriptors", Passed::listener, "2", "IOError: LISTEN_FDS: one listening socket expected, not 2"},
        {"none", Passed::listener, "0", "IOError: LISTEN_FDS: one listening socket expected, not 0"},
        {"not a count", Passed::listener, "1x", "IOError: LISTEN_FDS: one listening socket expected, not 1x"},
        {"a socket that does not listen", Passed::unlistened, "1", "IOError: listening socket 3: not listening"},
        {"a datagram socket", Passed::datagram, "1", "IOError: listening socket 3: not a stream socket"},
        {"a file", Passed::file, "1", "IOError: listening socket 3: Socket operation on non-socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string board = (dir / "board.pz").string();
        std::uint16_t port = 0;
        Fd passed;
        switch (c.passed) {
        case Passed::listener:
            passed = listenLoopback(port);
            break;
        case Passed::unlistened:
        case Passed::datagram: {
            passed = Fd(::socket(AF_INET, (c.passed == Passed::datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(passed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            break;
        }
        case Passed::file:
            writeFile(dir / "file", "");
            passed = Fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
            break;
        }
        ASSERT_TRUE(passed.valid());
        const std::uint16_t named = freePort();
        const ChildOptions options = optionsIn(dir);
        ChildProcess server = startActivated(options, passed, {std::to_string(named), board}, c.listenFds);
        EXPECT_EQ(server.waitExit(30s), 1);
        EXPECT_EQ(readFile(options.outFile),
                  cat(consoleLine::port, std::to_string(named), "\n", consoleLine::board, board, "\n",
                      consoleLine::workersReady, "\n", consoleLine::startFailed, c.error, "\n"));
        EXPECT_EQ(readFile(options.errFile), "");
    }
}

// Variables left by a manager for another process (its own pid in them):
// the server binds its port as it always does.
TEST(Activation, VariablesForAnotherProcessAreLeftAlone) {
    TempDir dir;
    const std::string board = (dir / "board.pz").string();
    ChildOptions options = optionsIn(dir);
    options.environment = environmentWith({"LISTEN_PID=1", "LISTEN_FDS=1"});
    Launched server = launchListening(
        [&](std::uint16_t port) {
            return std::vector<std::string>{PIZARRA_BIN, std::to_string(port), board};
        },
        options, listensPerConsole(options), "the server");
    EXPECT_EQ(readFile(options.outFile), startLines(server.port, board));
    LineClient drawer = LineClient::greeted(server.port);
    drawer.send("punto 1 1\n");
    EXPECT_TRUE(eventually([&] { return readFile(board) == "punto 1 1\n"; }));
}

TEST(IdleStop, BadValuesAreRefusedAndHelpNamesIt) {
    const std::string refusal = "pizarra: --idle-stop takes a number of seconds from 1 to 2147483647";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{"--idle-stop", "0", "0", "board.pz"}, refusal + ": 0\n"},
        {{"--idle-stop", "-5", "0", "board.pz"}, refusal + ": -5\n"},
        {{"--idle-stop", "1s", "0", "board.pz"}, refusal + ": 1s\n"},
        {{"--idle-stop", "2147483648", "0", "board.pz"}, refusal + ": 2147483648\n"},
        {{"--idle-stop"}, refusal + ", and none was given\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "no value");
        TempDir dir;
        const ChildOptions options = optionsIn(dir);
        std::vector<std::string> argv{PIZARRA_BIN};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess server(argv, options);
        EXPECT_EQ(server.waitExit(30s), 1);
        EXPECT_EQ(readFile(options.outFile), "");
        EXPECT_EQ(readFile(options.errFile), c.error);
    }
    TempDir dir;
    const ChildOptions options = optionsIn(dir);
    ChildProcess help({PIZARRA_BIN, "--help"}, options);
    EXPECT_EQ(help.waitExit(30s), 0);
    EXPECT_NE(readFile(options.outFile).find("  --idle-stop SECONDS\n"), std::string::npos);
}

// A session open for longer than the idle time holds the stop off; the
// figure its client sends just before it leaves is stored; the stop comes
// once the session has ended, in order, with status 0.
void expectIdleStopAfterTheLastSession(ChildProcess& server, const ChildOptions& options, std::uint16_t port,
                                       const std::string& board) {
    LineClient drawer = LineClient::greeted(port);
    drawer.send("linea 0 0 1 1\n");
    ASSERT_TRUE(eventually([&] { return readFile(board) == "linea 0 0 1 1\n"; }));
    // What does not happen can only be watched for a while: three idle times.
    EXPECT_EQ(server.waitExit(3s), std::nullopt) << "no stop while a session is open";
    drawer.send("linea 2 2 3 3\n");
    drawer.close();
    EXPECT_EQ(server.waitExit(30s), 0);
    EXPECT_EQ(readFile(board), "linea 0 0 1 1\nlinea 2 2 3 3\n");
    const std::string lines = sessionLines(readFile(options.outFile));
    EXPECT_TRUE(lines.ends_with(cat("linea 2 2 3 3\n", consoleLine::sessionEnded, "\n", idleLine))) << lines;
    EXPECT_EQ(countOf(lines, idleLine), 1U) << lines;
    EXPECT_EQ(readFile(options.errFile), "");
}

TEST(IdleStop, OnItsOwnPort) {
    TempDir dir;
    const std::string board = (dir / "board.pz").string();
    const ChildOptions options = optionsIn(dir);
    Launched server = launchListening(
        [&](std::uint16_t port) {
            return std::vector<std::string>{PIZARRA_BIN, "--idle-stop", "1", std::to_string(port), board};
        },
        options, listensPerConsole(options), "the server");
    expectIdleStopAfterTheLastSession(server.process, options, server.port, board);
}

TEST(IdleStop, OnAPassedSocket) {
    TempDir dir;
    const std::string board = (dir / "board.pz").string();
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    const ChildOptions options = optionsIn(dir);
    ChildProcess server = startActivated(options, listener, {"--idle-stop", "1", std::to_string(port), board});
    ASSERT_TRUE(consoleShows(options, consoleLine::listening)) << readFile(options.outFile);
    expectIdleStopAfterTheLastSession(server, options, port, board);
}

// A console on a pipe of the test's, with room for just so many bytes: the
// line after them waits, in its write, until the test reads.
class TightConsole {
public:
    explicit TightConsole(std::size_t room) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        readEnd = Fd(ends[0]);
        writeEnd = Fd(ends[1]);
        capacity = ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);
        if (capacity < 0 || static_cast<std::size_t>(capacity) < room) throw std::runtime_error("F_SETPIPE_SZ");
        filler = std::string(static_cast<std::size_t>(capacity) - room, '#');
        if (!writeAll(writeEnd.get(), filler)) throw std::runtime_error("write");
    }
    int descriptor() const { return writeEnd.get(); }
    // Once the child has its copy: the pipe ends with the child.
    void closeOurs() { writeEnd.reset(); }
    // Whether the room has been written, to the last byte.
    bool full() const {
        int queued = 0;
        return ::ioctl(readEnd.get(), FIONREAD, &queued) == 0 && queued == capacity;
    }
    // What the child wrote, read until it ends (or `limit` passes).
    std::string readToTheEnd(Millis limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string text;
        char buffer[4096];
        while (waitReadable(readEnd.get(), deadline)) {
            const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text.starts_with(filler) ? text.substr(filler.size()) : text;
    }

private:
    Fd readEnd, writeEnd;
    int capacity = 0;
    std::string filler;
};

// Whether a thread of process `pid` is in a write to its standard output.
bool writesToStandardOutput(pid_t pid) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(cat("/proc/", std::to_string(pid), "/task"), error)) {
        std::istringstream call(readFile(task.path() / "syscall"));
        long number = -1;
        std::string fd;
        call >> number >> fd;
        if ((number == SYS_write || number == SYS_writev) && fd == "0x1") return true;
    }
    return false;
}

// Under socket activation the listening socket outlives the server. A
// client that connects once the idle stop has begun (here while its line
// waits for a console that takes nothing more) is not taken by the server
// that stops, but by the next start, which replays it the board and stores
// its figures.
TEST(IdleStop, AClientThatComesAsItStopsIsTakenByTheNextStart) {
    TempDir dir;
    const std::string board = (dir / "board.pz").string();
    writeFile(board, "linea 0 0 1 1\n");
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    TightConsole console(startLines(port, board).size());
    ChildOptions options = optionsIn(dir);
    options.outFile.clear();
    options.outDescriptor = console.descriptor();
    ChildProcess stopping = startActivated(options, listener, {"--idle-stop", "1", std::to_string(port), board});
    console.closeOurs();
    // Its start-up lines took the room: whoever writes now writes the idle stop's line.
    ASSERT_TRUE(eventually([&] { return console.full() && writesToStandardOutput(stopping.pid()); }, 30s))
        << "the idle stop's line waits for the console";
    LineClient late = LineClient::greeted(port);
    EXPECT_EQ(console.readToTheEnd(), startLines(port, board) + idleLine) << "the stopping server took no connection";
    EXPECT_EQ(stopping.waitExit(30s), 0);
    EXPECT_EQ(readFile(options.errFile), "");

    const ChildOptions nextOptions = optionsIn(dir);
    ChildProcess next = startActivated(nextOptions, listener, {std::to_string(port), board});
    EXPECT_EQ(late.readLine(30s), "linea 0 0 1 1");
    late.send("punto 4 4\n");
    EXPECT_TRUE(eventually([&] { return readFile(board) == "linea 0 0 1 1\npunto 4 4\n"; }));
    ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    EXPECT_EQ(next.waitExit(10s), 0);
    EXPECT_EQ(readFile(nextOptions.errFile), "");
}

}  // namespace
