// The full house's floor with a thread a client and nothing else: each
// thread blocks in recv(2), with a receive time-out of 500 ms as its pause,
// writes each figure once to the console and once to the board kept open
// (no lock, no record), and when the pause ends with nothing read sends the
// newest figure from another client, if one came since its last look. What
// a server with a thread a client cannot do without, and no more.
//
//     pizarra-thread-floor PORT BOARD
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "floor.h"

namespace {

void serve(Fd client) {
    const int fd = client.get();
    char buffer[4096];
    std::string pending;
    std::uint64_t seen = 0;
    if (!floors::greet(fd, pending, seen)) return;
    const timeval pause{0, 500'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            floors::store(fd, pending);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const std::string figure = floors::take(fd, seen); !figure.empty()) floors::sendAll(fd, figure);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return floors::run(argc, argv, serve); }
