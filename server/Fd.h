// Sole owner of a file descriptor: closing is the destructor.
#pragma once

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
