// What the server tells a service manager (systemd's notify protocol): that
// it is ready once it listens, and that it is stopping once it takes a stop
// signal; with no manager named, nothing, and nothing else changes; a
// manager it cannot reach is a warning on standard error, and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace {

// The address of a datagram socket on a path, or, with a leading '@', on an
// abstract name (a NUL first byte and no terminator).
struct UnixAddress {
    sockaddr_un un{};
    socklen_t length = 0;

    explicit UnixAddress(const std::string& name) {
        un.sun_family = AF_UNIX;
        const bool abstract = name.starts_with('@');
        if (name.size() + (abstract ? 0 : 1) > sizeof un.sun_path) throw std::length_error("socket name too long");
        std::memcpy(un.sun_path, name.data(), name.size());
        if (abstract) un.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&un); }
};

// The socket a service manager gives a Type=notify service. fill() queues
// datagrams of its own until there is no room: the next datagram the server
// sends then waits in its send until drainFill() makes room.
class ManagerSocket {
public:
    explicit ManagerSocket(std::string name)
        : name(std::move(name)), socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        const UnixAddress address(this->name);
        if (!socket.valid() || ::bind(socket.get(), address.get(), address.length) != 0)
            throw std::runtime_error(std::string("bind ") + this->name + ": " + std::strerror(errno));
    }
    const std::string& address() const { return name; }

    void fill() {
        const Fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const UnixAddress address(name);
        while (fillers < 100000 && ::sendto(sender.get(), "fill", 4, MSG_DONTWAIT, address.get(), address.length) == 4)
            ++fillers;
        ASSERT_EQ(errno, EAGAIN) << "the manager's socket took " << fillers << " datagrams and then failed";
    }
    void drainFill() {
        for (; fillers > 0; --fillers) ASSERT_EQ(receive(5s), "fill");
    }
    // The next datagram, or nothing after `limit`.
    std::optional<std::string> receive(Millis limit) {
        if (!waitReadable(socket.get(), std::chrono::steady_clock::now() + limit)) return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    std::string name;
    Fd socket;
    int fillers = 0;
};

// This process's environment with NOTIFY_SOCKET as given, or without it.
std::vector<std::string> environmentWith(const std::optional<std::string>& notifySocket) {
    std::vector<std::string> variables;
    for (char** variable = ::environ; *variable != nullptr; ++variable)
        if (!std::string_view(*variable).starts_with("NOTIFY_SOCKET=")) variables.emplace_back(*variable);
    if (notifySocket) variables.push_back(cat("NOTIFY_SOCKET=", *notifySocket));
    return variables;
}

std::string startLines(std::uint16_t port, const std::string& board) {
    return cat(consoleLine::port, std::to_string(port), "\n", consoleLine::board, board, "\n",
               consoleLine::workersReady, "\n", consoleLine::listening, "\n");
}

// Whether process `pid` holds a socket listening on TCP `port`: the
// kernel's tables tell without a connection, which would show on the
// console.
bool listensOn(pid_t pid, std::uint16_t port) {
    char localPort[8];
    std::snprintf(localPort, sizeof localPort, ":%04X", port);
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::istringstream rows(readFile(table));
        for (std::string row; std::getline(rows, row);) {
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, probes, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> probes >> inode;
            if (local.ends_with(localPort) && state == "0A") inodes.push_back(cat("socket:[", inode, "]"));  // LISTEN
        }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
}

enum class Named { nothing, path, abstractName, pathNobodyListensOn };

TEST(Notify, ReadyOnceListeningStoppingOnTermAndNothingElseChanges) {
    const std::string unreachable =
        "pizarra: warning: cannot tell systemd READY=1: IOError: sendto: "
        "No such file or directory\n"
        "pizarra: warning: cannot tell systemd STOPPING=1: IOError: sendto: "
        "No such file or directory\n";
    struct Case {
        const char* name;
        Named named;
        bool heard;          // whether the manager's socket receives the two datagrams
        std::string errors;  // on standard error
    };
    const Case cases[] = {
        {"no NOTIFY_SOCKET", Named::nothing, false, ""},
        {"a path", Named::path, true, ""},
        {"an abstract name", Named::abstractName, true, ""},
        {"a path nobody listens on", Named::pathNobodyListensOn, false, unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string board = (dir / "board.pz").string();
        ManagerSocket manager(cat(c.named == Named::abstractName ? "@" : "", (dir / "manager").string()));
        std::optional<std::string> named;
        if (c.named == Named::path || c.named == Named::abstractName) named = manager.address();
        if (c.named == Named::pathNobodyListensOn) named = (dir / "nobody").string();
        ChildOptions options = Server::optionsIn(dir.path());
        options.environment = environmentWith(named);
        manager.fill();

        // The server listens while a READY=1 would still wait for room: it
        // listened before it said so.
        Launched server = launchListening(
            [&](std::uint16_t port) {
                return std::vector<std::string>{PIZARRA_BIN, std::to_string(port), board};
            },
            options,
            [](ChildProcess& child, std::uint16_t port) {
                // An exit is a port taken meanwhile: another port is tried.
                if (!eventually([&] { return listensOn(child.pid(), port) || !child.running(); }, 30s))
                    throw std::runtime_error("the server neither listened nor ended within 30 s");
                return child.running();
            },
            "the server");
        manager.drainFill();
        if (c.heard) {
            EXPECT_EQ(manager.receive(10s), "READY=1");
        }
        ASSERT_TRUE(eventually([&] { return readFile(options.outFile) == startLines(server.port, board); }, 10s))
            << readFile(options.outFile);

        ASSERT_EQ(::kill(server.process.pid(), SIGTERM), 0);
        if (c.heard) {
            EXPECT_EQ(manager.receive(5s), "STOPPING=1");
        }
        EXPECT_EQ(server.process.waitExit(5s), 0);
        EXPECT_EQ(manager.receive(0ms), std::nullopt) << "nothing more";
        EXPECT_EQ(readFile(options.outFile), startLines(server.port, board));
        EXPECT_EQ(readFile(options.errFile), c.errors);
    }
}

// A server that cannot listen never says it is ready: its manager sees it
// exit with status 1, the reason on its console.
TEST(Notify, NoReadyWhenThePortIsTaken) {
    TempDir dir;
    ManagerSocket manager((dir / "manager").string());
    std::uint16_t taken = 0;
    const Fd holder = listenLoopback(taken);
    ChildOptions options = Server::optionsIn(dir.path());
    options.environment = environmentWith(manager.address());
    ChildProcess server({PIZARRA_BIN, std::to_string(taken), (dir / "board.pz").string()}, options);
    EXPECT_EQ(server.waitExit(30s), 1);
    EXPECT_NE(readFile(options.outFile).find(cat(consoleLine::startFailed, "IOError: bind: Address already in use\n")),
              std::string::npos)
        << readFile(options.outFile);
    EXPECT_EQ(manager.receive(0ms), std::nullopt);
}

}  // namespace
