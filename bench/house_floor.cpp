// The full house's floor: the least a server with one thread a client can
// do for it, so that the server's CPU is read against it in the same run.
// Each thread reads its client's figures, writes each to the console and
// appends it to the board (one write each, the board kept open, no lock,
// no record), and at the end of every pause of 500 ms sends the newest
// figure from another client, if one came since its last look. Nothing
// else: no pool, no relay, no limits, no errors reported.
//
//     pizarra-house-floor PORT BOARD
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "floor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto pause = std::chrono::milliseconds(500);

void serve(Fd client) {
    const int fd = client.get();
    char buffer[4096];
    std::string pending;
    std::uint64_t seen = 0;
    if (!floors::greet(fd, pending, seen)) return;
    auto pauseEnd = Clock::now() + pause;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(pauseEnd - Clock::now()).count();
        const timespec wait{static_cast<time_t>(std::max<long long>(left, 0) / 1'000'000'000),
                            static_cast<long>(std::max<long long>(left, 0) % 1'000'000'000)};
        pollfd entry{fd, POLLIN, 0};
        if (::ppoll(&entry, 1, &wait, nullptr) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            floors::store(fd, pending);
        } else if (const std::string figure = floors::take(fd, seen); !figure.empty()) {
            floors::sendAll(fd, figure);
        }
        pauseEnd = Clock::now() + pause;
    }
}

}  // namespace

int main(int argc, char** argv) { return floors::run(argc, argv, serve); }
