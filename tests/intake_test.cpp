// How the accept loop takes connections: keepalive on each.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "process/Escucha.h"
#include "harness.h"

namespace {

// Checks keepalive at two levels: the socket options that activarKeepalive leaves on an accepted
// loopback socket, read back through getsockopt, and then the timer the kernel shows for a
// connection to a running server. The second test waits for the server's greeting line before it
// reads the tables, so the connection has been accepted by then.
int option(int fd, int level, int name) {
    // Stays -1 when getsockopt fails, which equals none of the expected values, so a failed call
    // fails the test.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(Keepalive, DeadPeerIsProbedAfterAMinuteEveryTenSecondsSixTimes) {
    const Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so the kernel picks a free one and getsockname below writes it back here
    // for the client.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    LineClient client(ntohs(address.sin_port));
    const Fd accepted(::accept(listener.get(), nullptr, nullptr));
    activarKeepalive(accepted.get());
    EXPECT_EQ(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPCNT), 6);
}

// The kernel's table of TCP sockets: the server's side of a connection
// shows timer 2, keepalive, due in about a minute.
TEST(Keepalive, EveryAcceptedConnectionHasItsTimerRunning) {
    TempDir dir;
    auto server = Server::listening(dir.path(), "board.pz");
    LineClient client = LineClient::greeted(server->port());
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n")));
    // The tables print ports as four upper-case hex digits: port 1025 is looked for as ":0401".
    char localPort[8];
    std::snprintf(localPort, sizeof localPort, ":%04X", server->port());
    bool found = false;
    // An IPv4 connection to a dual-stack IPv6 listener is listed in tcp6, so both tables are
    // searched.
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        const std::string rows = readFile(table);
        for (const std::string_view row : splitLines(rows)) {
            std::istringstream fields{std::string(row)};
            std::string slot, local, remote, state, queues, timer;
            fields >> slot >> local >> remote >> state >> queues >> timer;
            if (!local.ends_with(localPort) || state != "01") continue;  // ESTABLISHED, server side
            found = true;
            EXPECT_TRUE(timer.starts_with("02:")) << row;
            // After "02:" comes the time left in hex: 00001770 is 6000 ticks, the full 60 s.
            const long ticks = std::stol(timer.substr(3), nullptr, 16);
            EXPECT_GT(ticks, 50 * 100) << row;  // clock ticks of 1/100 s
            EXPECT_LE(ticks, 60 * 100) << row;
        }
    }
    // Without this, a run where no row matched would pass with nothing checked.
    EXPECT_TRUE(found);
}

}  // namespace
