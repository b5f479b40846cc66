// Sole owner of a file descriptor, and writing whole texts to one.
#pragma once

#include <initializer_list>
#include <string_view>

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd(fd) {}
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd = -1;
};

// Write all of `text`, retrying short writes; false on failure. sendAll is
// for sockets: a peer that has gone away raises no SIGPIPE.
bool sendAll(int fd, std::string_view text) noexcept;
bool writeAll(int fd, std::string_view text) noexcept;
// The parts (at most four) in order with as few writes as the descriptor
// allows: one, unless it takes them short.
bool writeParts(int fd, std::initializer_list<std::string_view> parts) noexcept;
