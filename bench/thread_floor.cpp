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
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "common/Fd.h"
#include "common/Listener.h"

namespace {

struct Newest {
    std::mutex lock;
    std::string figure;
    int sender = -1;
    std::uint64_t posts = 0;
};

Newest newest;
int board = -1;
std::string replay;

void post(const std::string& figure, int sender) {
    const std::lock_guard guard(newest.lock);
    newest.figure = figure;
    newest.sender = sender;
    ++newest.posts;
}

// The newest figure from another client since `seen`, LF included; empty
// when there is none.
std::string take(int self, std::uint64_t& seen) {
    const std::lock_guard guard(newest.lock);
    const bool fresh = newest.posts != seen && newest.sender != self;
    seen = newest.posts;
    return fresh ? newest.figure : std::string();
}

void sendAll(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Each whole line of `pending` goes to the console and the board, and the
// last is posted.
void store(int self, std::string& pending) {
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        const std::string line = pending.substr(start, end + 1 - start);
        [[maybe_unused]] const auto shown = ::write(STDOUT_FILENO, line.data(), line.size());
        [[maybe_unused]] const auto stored = ::write(board, line.data(), line.size());
        post(line, self);
        start = end + 1;
    }
    pending.erase(0, start);
}

void serve(Fd client) {
    const int fd = client.get();
    char buffer[4096];
    std::string pending;
    while (pending.find('\n') == std::string::npos) {  // the greeting
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    pending.erase(0, pending.find('\n') + 1);
    sendAll(fd, replay);
    std::uint64_t seen = 0;
    {
        const std::lock_guard guard(newest.lock);
        seen = newest.posts;
    }
    const timeval pause{0, 500'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            store(fd, pending);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const std::string figure = take(fd, seen); !figure.empty()) sendAll(fd, figure);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[2], std::ios::binary);
    replay.assign(std::istreambuf_iterator<char>(in), {});
    board = ::open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
    const Fd listener = listenOnAllAddresses(static_cast<std::uint16_t>(std::atoi(argv[1])), 4096);
    for (;;) {
        pollfd entry{listener.get(), POLLIN, 0};
        ::poll(&entry, 1, -1);
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.valid()) std::thread(serve, std::move(client)).detach();
    }
}
