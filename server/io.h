// Low-level pieces shared by the whole server: the I/O error, the descriptor
// owner, the line reader and writer, and the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// The one error type of socket and file operations. what() is the error's
// one-line description, "IOError: <operation>: <system message>".
class IOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the IOError for `operation` from the current errno.
IOError ioError(std::string_view operation);
// Builds an IOError with a message of our own instead of errno's.
IOError ioError(std::string_view operation, std::string_view message);

// Sole owner of a file descriptor: closing is the destructor.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Splits a stream into lines ended by LF, CR or CR LF. Text left without a
// terminator at the end of the stream is a last line.
class LineReader {
public:
    enum class Result { line, timeout, end };
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    static constexpr std::uint64_t wholeStream = std::numeric_limits<std::uint64_t>::max();

    LineReader() = default;
    // Reads from `fd` (not owned) in chunks of `chunk` bytes. A line longer
    // than `maxLine` raises an IOError; the stream ends after `length` bytes.
    LineReader(int fd, std::size_t maxLine, std::size_t chunk = 4096,
               std::uint64_t length = wholeStream);

    // Result::timeout when no more input is there for now (a non-blocking
    // reader, or a descriptor's receive time limit); the bytes of a line
    // already received are kept for the next call.
    Result readLine(std::string& line);

    // A non-blocking reader never waits for input on its socket: the caller
    // does its own waiting.
    void setNonBlocking(bool nonBlocking) noexcept { nonBlocking_ = nonBlocking; }
    // Bytes read from the descriptor so far.
    std::uint64_t received() const noexcept { return received_; }

private:
    bool fill();  // false at the end of the stream or on a time-out
    void makeRoom();
    Result takeLine(std::string& line, std::size_t terminator);

    int fd_ = -1;
    std::size_t maxLine_ = unlimited;
    std::size_t chunk_ = 4096;
    std::uint64_t left_ = wholeStream;  // bytes the stream may still deliver
    bool nonBlocking_ = false;
    std::uint64_t received_ = 0;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;    // first byte of the pending line
    std::size_t scanned_ = 0;  // bytes from begin_ known to hold no terminator
    std::size_t end_ = 0;
    bool skipLf_ = false;      // a CR ended the last line; an LF right after belongs to it
    bool timedOut_ = false;
    bool ended_ = false;
};

// Buffers lines and writes them on flush(). Write failures are swallowed:
// after the first one the writer drops everything, and a peer that has gone
// away never raises a signal.
class LineWriter {
public:
    LineWriter() = default;
    explicit LineWriter(int fd) noexcept : fd_(fd) {}

    void writeLine(std::string_view text);
    void flush() noexcept;
    bool failed() const noexcept { return failed_; }

private:
    int fd_ = -1;
    bool failed_ = false;
    std::string pending_;
};

// Write all of `text`, retrying short writes; false on failure. sendAll is
// for sockets: a peer that has gone away raises no SIGPIPE.
bool sendAll(int fd, std::string_view text) noexcept;
bool writeAll(int fd, std::string_view text) noexcept;
// The parts (at most four) in order with as few writes as the descriptor
// allows: one, unless it takes them short.
bool writeParts(int fd, std::initializer_list<std::string_view> parts) noexcept;

// One console line: the text and its LF in a single write to standard
// output, never interleaved with another thread's line.
void consola(std::string_view text);
// The same on standard error, for reports of errors nothing catches.
void consolaError(std::string_view text);
