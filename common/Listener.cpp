/*
 * Opens a listening TCP socket on all local addresses and tells which port a socket is bound to.
 * IPv6 is tried first and set to take IPv4 clients too; a system without it gets a plain IPv4
 * socket. A failing step throws an IOError, and the Fd closes the socket on the way out.
 */
#include "common/Listener.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/IOError.h"

namespace {

void enable(int fd, int level, int option, int value) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) throw ioError("setsockopt");
}

template <typename Address>
void bindAndListen(const Fd& listener, const Address& address, int backlog) {
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw ioError("bind");
    if (::listen(listener.get(), backlog) != 0) throw ioError("listen");
}

}  // namespace

Fd listenOnAllAddresses(std::uint16_t port, int backlog) {
    Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const bool v6 = listener.valid();
    if (!v6) {
        // Other failures, such as running out of descriptors, would not be cured by IPv4.
        if (errno != EAFNOSUPPORT) throw ioError("socket");
        listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener.valid()) throw ioError("socket");
    }
    // Lets a restarted server bind while old connections linger in TIME_WAIT.
    enable(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (v6) {
        // Has to come before bind; the system's default may be IPv6 alone.
        enable(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bindAndListen(listener, address, backlog);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bindAndListen(listener, address, backlog);
    }
    return listener;
}

// After a bind to port 0 this gives the port the kernel chose.
std::uint16_t portOf(const Fd& listener) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) throw ioError("getsockname");
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}
