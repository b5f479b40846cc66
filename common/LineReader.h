// Splits a byte stream into lines ended by LF, CR or CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

// Text left without a terminator at the end of the stream is a last line,
// unless the connection broke. The reader does not own its descriptor.
class LineReader {
public:
    enum class Result { line, wouldBlock, end };
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    LineReader() = default;
    // Reads from `fd` in chunks of `chunk` bytes. A line longer than
    // `maxLine` raises an IOError.
    LineReader(int fd, std::size_t maxLine, std::size_t chunk = 4096);

    // Result::wouldBlock when a non-blocking reader has no more input for
    // now; the bytes of a line already received are kept for the next call.
    Result readLine(std::string& line);
    // The same from what has already been read alone: Result::wouldBlock
    // when that holds no whole line.
    Result readBufferedLine(std::string& line);

    // A non-blocking reader never waits for input on its socket: the caller
    // does its own waiting.
    void setNonBlocking(bool on) noexcept { nonBlocking = on; }
    // Gives the buffer back when no part of a line is waiting in it: a
    // silent client then holds none while its session sleeps.
    void release() noexcept;
    // Bytes read from the descriptor so far.
    std::uint64_t received() const noexcept { return receivedBytes; }
    // The connection broke (a write to it failed): its end may be a reset
    // whose error the write took, so that reads see an ordinary end of
    // stream. Text then left without a terminator was cut short, and is no
    // line; the whole lines before it still are.
    void connectionBroken() noexcept { broken = true; }

private:
    bool fill();  // false at the end of the stream or when a read would block
    void makeRoom();
    Result takeLine(std::string& line, std::size_t terminator);

    int fd = -1;
    std::size_t maxLine = unlimited;
    std::size_t chunk = 4096;
    bool nonBlocking = false;
    std::uint64_t receivedBytes = 0;
    std::unique_ptr<char[]> buf;
    std::size_t capacity = 0;
    std::size_t begin = 0;    // first byte of the pending line
    std::size_t scanned = 0;  // bytes from begin known to hold no terminator
    std::size_t end = 0;
    bool skipLf = false;  // a CR ended the last line; an LF right after belongs to it
    bool wouldBlock = false;
    bool ended = false;
    bool broken = false;
};
