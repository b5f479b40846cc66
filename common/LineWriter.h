// The line writer of a session.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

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
    // Sends `bytes` of the file `file` from `offset`, after what is pending,
    // without copying them through this process (sendfile). Stops early,
    // without failing, where the file ends.
    void sendFile(int file, off_t offset, std::size_t bytes) noexcept;
    bool failed() const noexcept { return hasFailed; }

private:
    int fd = -1;
    bool hasFailed = false;
    std::string pending;
};
