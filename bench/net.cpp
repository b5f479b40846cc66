/*
 * Opens IPv4 TCP sockets on loopback, as client or listener, and reads LF-ended lines from them
 * under a deadline. The functions that return a descriptor throw with the text of errno when they
 * fail to get one, while probe and LineSocket's own reads answer with a bool. LineSocket keeps
 * received bytes in pending_: readLine serves lines from there first, and only when no whole line
 * is left does it wait for the socket and drain it.
 */
#include "net.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads errno at the time of the call, so nothing that may overwrite errno can come between the
// failed call and this one.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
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

// On false, errno still holds the reason, which connectTo puts in its message.
bool connectSocket(const Fd& fd, const Endpoint& endpoint) {
    const sockaddr_in address = socketAddress(endpoint);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

in_addr parseLoopback(const std::string& text) {
    const std::string numeric = text == "localhost" ? "127.0.0.1" : text;
    in_addr address{};
    if (::inet_pton(AF_INET, numeric.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        throw std::invalid_argument("--host must be an IPv4 loopback address: " + text);
    return address;
}

Endpoint loopback(std::uint16_t port) {
    Endpoint endpoint;
    endpoint.address.s_addr = htonl(INADDR_LOOPBACK);
    endpoint.port = port;
    return endpoint;
}

std::uint16_t freePort() {
    std::uint16_t port = 0;
    // The returned listener is dropped at the end of this statement; only the port number is kept.
    listenLoopback(port);
    return port;
}

Fd connectTo(const Endpoint& endpoint) {
    Fd fd = tcpSocket();
    if (!connectSocket(fd, endpoint))
        throw systemError("connect to port " + std::to_string(endpoint.port));
    // Without TCP_NODELAY the kernel may hold back a short line until earlier data is
    // acknowledged, which would add to the times measured.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool probe(const Endpoint& endpoint) { return connectSocket(tcpSocket(), endpoint); }

Fd listenLoopback(std::uint16_t& port) {
    Fd fd = tcpSocket();
    sockaddr_in address = socketAddress(loopback(0));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw systemError("bind");
    // The kernel completes connections into this backlog before they are accepted, so one thread
    // can connect first and call acceptOne afterwards.
    if (::listen(fd.get(), 16) != 0) throw systemError("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw systemError("getsockname");
    // Port 0 was bound, so the real port is known only after getsockname has overwritten address.
    port = ntohs(address.sin_port);
    return fd;
}

Fd acceptOne(const Fd& listener) {
    Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) throw systemError("accept");
    return fd;
}

bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Rounded up so that the last 0.3 ms still count as a wait of 1 ms; truncation would give
        // 0 and report the time-out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // A hang-up or an error also makes poll return a positive count, so true can mean that the
        // next read finds the end of the stream.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) throw systemError("poll");
    }
}

bool LineSocket::send(std::string_view text) const { return sendAll(fd_.get(), text); }

bool LineSocket::readLine(std::string& line, Clock::time_point deadline) {
    while (!takeLine(line)) {
        if (!waitReadable(fd_.get(), deadline)) return false;
        // The last bytes before the peer closed may have completed a line, so it is looked for
        // once more. An unfinished last line is not returned.
        if (!drain()) return takeLine(line);
    }
    return true;
}

bool LineSocket::drain() {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            pending_.append(chunk, static_cast<std::size_t>(got));
            // A read that does not fill the chunk has emptied the socket for now, which saves
            // another recv just to get EAGAIN. If the peer has closed too, the next drain sees it.
            if (static_cast<std::size_t>(got) < sizeof chunk) return true;
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

bool LineSocket::takeLine(std::string& line) {
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return false;
    // The LF is removed but not handed out: from "12\n34\n5" the caller gets "12", and "34\n5"
    // stays pending.
    line.assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    return true;
}
