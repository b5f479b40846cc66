/*
 * Writes whole texts to a descriptor and closes descriptors along with their owner. sendAll and
 * writeAll hand their system call to one shared loop, which carries on after short writes and asks
 * retry about failures. writeParts gathers its pieces into a single writev and leaves the rest of
 * a short one to writeAll. The wait on a full descriptor has no time limit, so these calls can
 * block for as long as the other side does not read.
 */
#include "common/Fd.h"

#include <cerrno>
#include <cstddef>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// After a write that failed with `error`: whether to try again. A
// non-blocking descriptor that is full (a console on a slow pipe) is waited
// for, so that what goes out is always whole.
bool retry(int fd, int error) noexcept {
    if (error == EINTR) return true;
    if (error != EAGAIN && error != EWOULDBLOCK) return false;
    pollfd writable{fd, POLLOUT, 0};
    // The wait also ends on an error or hang-up; the repeated write then fails with its own errno.
    return ::poll(&writable, 1, -1) >= 0 || errno == EINTR;
}

template <typename WriteOnce>
bool writeLoop(int fd, std::string_view text, WriteOnce writeOnce) noexcept {
    while (!text.empty()) {
        const ssize_t n = writeOnce(text.data(), text.size());
        if (n < 0) {
            if (retry(fd, errno)) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool sendAll(int fd, std::string_view text) noexcept {
    return writeLoop(fd, text, [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool writeAll(int fd, std::string_view text) noexcept {
    return writeLoop(fd, text, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

bool writeParts(int fd, std::initializer_list<std::string_view> parts) noexcept {
    constexpr std::size_t maxParts = 4;
    iovec vec[maxParts];
    std::size_t count = 0;
    std::size_t total = 0;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        // Refused before a byte has gone out.
        if (count == maxParts) return false;
        vec[count++] = {const_cast<char*>(part.data()), part.size()};
        total += part.size();
    }
    if (count == 0) return true;
    ssize_t n;
    do {
        n = ::writev(fd, vec, static_cast<int>(count));
    } while (n < 0 && retry(fd, errno));
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == total) return true;
    // A short write: finish part by part.
    auto skip = static_cast<std::size_t>(n);
    // With parts of 3, 5 and 2 bytes and 6 written, the first is passed over and skip falls to 3,
    // the second goes out from its offset 3, and the third goes out whole.
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view part(static_cast<const char*>(vec[i].iov_base), vec[i].iov_len);
        if (skip >= part.size()) {
            skip -= part.size();
            continue;
        }
        if (!writeAll(fd, part.substr(skip))) return false;
        skip = 0;
    }
    return true;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far, which the assignment would otherwise leak.
        reset();
        fd = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept { return std::exchange(fd, -1); }

void Fd::reset() noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}
