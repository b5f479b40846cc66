/*
 * Opens, binds and probes IPv4 TCP sockets and reads the kernel's socket tables to see what waits
 * in their queues. An Endpoint holds its address in network order and its port in host order, and
 * socketAddress turns it into what the system calls take. Most failed calls become exceptions with
 * errno's text, but probe and portIsFree return a failed connect or bind as their answer. The
 * queue functions match table rows by port alone, not by address.
 */
#include "Loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::generic_category().message(errno));
}

sockaddr_in socketAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = endpoint.address;
    address.sin_port = htons(endpoint.port);
    return address;
}

Fd tcpSocket() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw systemError("socket");
    return fd;
}

bool connectSocket(const Fd& fd, const Endpoint& endpoint) {
    const sockaddr_in address = socketAddress(endpoint);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

Endpoint loopback(std::uint16_t port) {
    Endpoint endpoint;
    endpoint.address.s_addr = htonl(INADDR_LOOPBACK);
    endpoint.port = port;
    return endpoint;
}

Fd connectTo(const Endpoint& endpoint) {
    Fd fd = tcpSocket();
    if (!connectSocket(fd, endpoint)) throw systemError("connect to port " + std::to_string(endpoint.port));
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The temporary socket lives until connectSocket has returned and is then closed. A refused
// connect gives false, but failing to create the socket still throws.
bool probe(const Endpoint& endpoint) { return connectSocket(tcpSocket(), endpoint); }

Fd listenLoopback(std::uint16_t& port) {
    Fd fd = tcpSocket();
    // Port 0 lets the kernel pick. getsockname below reads the choice back, and `port` is written
    // only once every step has succeeded.
    sockaddr_in address = socketAddress(loopback(0));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw systemError("bind");
    if (::listen(fd.get(), 16) != 0) throw systemError("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) throw systemError("getsockname");
    port = ntohs(address.sin_port);
    return fd;
}

Fd acceptOne(const Fd& listener) {
    Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) throw systemError("accept");
    return fd;
}

std::uint16_t freePort() {
    std::uint16_t port = 0;
    // The returned listener is a temporary, closed at the end of this statement, which frees the
    // port again.
    listenLoopback(port);
    return port;
}

bool portIsFree(std::uint16_t port) {
    const Fd fd = tcpSocket();
    // Without this, old connections in TIME_WAIT could make the port look taken; a socket
    // listening on it still makes bind fail.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    Endpoint everywhere;
    everywhere.address.s_addr = htonl(INADDR_ANY);
    everywhere.port = port;
    const sockaddr_in address = socketAddress(everywhere);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Input already there counts even when the deadline has passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // Rounding up keeps 0.4 ms left from becoming a poll of 0 that gives up before the
        // deadline. The lower bound matters because poll takes a negative time as waiting for
        // ever.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw systemError("poll");
    }
}

namespace {

std::uint16_t portOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

std::uint16_t portOfEntry(const std::string& address) {
    // "0100007F:1F90" gives 0x1F90, port 8080. An IPv6 address in these tables has no colon
    // inside, so the first one is the separator there too.
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

}  // namespace

std::vector<TcpEntry> tcpTable(const std::string& path) {
    std::vector<TcpEntry> entries;
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, state, queues;
        TcpEntry entry;
        fields >> slot >> entry.local >> entry.remote >> state >> queues;
        if (entry.local.find(':') == std::string::npos || entry.remote.find(':') == std::string::npos) continue;
        // Both queues are hexadecimal, send before receive: "00000010:00000003" is 16 and 3.
        entry.sendQueue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        entry.receiveQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        entry.listening = state == "0A";
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::size_t peerUnsentBytes(int fd) { return peerUnsentBytes(std::vector<int>{fd}).front(); }

std::vector<std::size_t> peerUnsentBytes(const std::vector<int>& fds) {
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> at;  // (their port, ours): index in fds
    // The peer's row has the ports the other way round from ours: for a client on 40000 connected
    // to 8080 the key is (8080, 40000), which matches the server's row and not the client's own.
    for (std::size_t i = 0; i < fds.size(); ++i) at[{portOf(fds[i], ::getpeername), portOf(fds[i], ::getsockname)}] = i;
    std::vector<std::size_t> unsent(fds.size(), 0);
    // A server listening on every address holds its side in the IPv6 table.
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const TcpEntry& entry : tcpTable(name))
            if (const auto found = at.find({portOfEntry(entry.local), portOfEntry(entry.remote)}); found != at.end())
                unsent[found->second] = entry.sendQueue;
    return unsent;
}

std::size_t unacceptedConnections(std::uint16_t port) {
    // The first listening row wins, IPv4 before IPv6; several listeners on one port are not added
    // up.
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const TcpEntry& entry : tcpTable(name))
            if (entry.listening && portOfEntry(entry.local) == port) return entry.receiveQueue;
    return 0;
}
