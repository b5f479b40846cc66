/*
 * Runs a bare line-relay server with one thread a client. run() loads the board into memory, opens
 * it for appending and hands each accepted socket to the caller's serve function, which is to call
 * greet() before take(), as greet() sets the count that take() compares. The threads share one
 * newest-figure slot under a lock; the replay text and the board descriptor are set before the
 * first thread starts and only read afterwards, so they need none.
 */
#include "floor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/Listener.h"

namespace floors {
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

}  // namespace

// Only the latest post can be returned, and `seen` moves on even when nothing is: with seen 3,
// post 4 from another client and post 5 from this one, the result is empty and post 4 is skipped
// for good.
std::string take(int self, std::uint64_t& seen) {
    const std::lock_guard guard(newest.lock);
    const bool fresh = newest.posts != seen && newest.sender != self;
    seen = newest.posts;
    return fresh ? newest.figure : std::string();
}

void sendAll(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        // send() may take only part of the text, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// With "ab\ncd\nef" pending, it writes and posts "ab\n", then "cd\n", and leaves "ef" for the next
// read to complete.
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

bool greet(int fd, std::string& pending, std::uint64_t& seen) {
    char buffer[4096];
    while (pending.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    pending.erase(0, pending.find('\n') + 1);
    sendAll(fd, replay);
    const std::lock_guard guard(newest.lock);
    seen = newest.posts;
    return true;
}

int run(int argc, char** argv, void (*serve)(Fd client)) {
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

}  // namespace floors
