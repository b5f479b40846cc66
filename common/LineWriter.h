// The line writer of a session.
#pragma once

#include <string>
#include <string_view>

// Buffers lines and sends them on flush(). Send failures are swallowed:
// after the first one the writer drops everything, and a peer that has gone
// away never raises a signal. The writer does not own its descriptor.
class LineWriter {
public:
    LineWriter() = default;
    explicit LineWriter(int fd) noexcept : fd(fd) {}

    void writeLine(std::string_view text);
    void flush() noexcept;
    // Sends `bytes` as they are, after what is pending, without a copy.
    void send(std::string_view bytes) noexcept;
    bool failed() const noexcept { return hasFailed; }

private:
    int fd = -1;
    bool hasFailed = false;
    std::string pending;
};
