/*
 * Turns raw descriptor reads and writes into whole lines and whole messages. On the reading side,
 * readLine scans buffered bytes, calls fill when no terminator is in sight, and fill has makeRoom
 * guarantee free space before it reads. On the writing side, short or interrupted writes are
 * carried on until the text is out or an error stops them. Read errors surface as IOError, whereas
 * write errors come back as false or a failed flag.
 */
#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

IOError ioError(std::string_view operation, std::string_view message) {
    std::string text = "IOError: ";
    text.append(operation).append(": ").append(message);
    return IOError(text);
}

// Call it straight after the failing system call, as another call in between may overwrite errno.
IOError ioError(std::string_view operation) {
    return ioError(operation, std::generic_category().message(errno));
}

// ---- Fd ----

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept {
    // The member becomes -1 before the close, so a later reset() or the destructor cannot close a
    // number that has since been reused.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---- LineReader ----

namespace {

// Past this size an empty buffer is given back, so that one long line does
// not pin its memory for the rest of the session.
constexpr std::size_t keptCapacity = 64 * 1024;

std::size_t findTerminator(const char* data, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (data[i] == '\n' || data[i] == '\r') return i;
    return to;
}

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLine, std::size_t chunk, std::uint64_t length)
    : fd_(fd), maxLine_(maxLine), chunk_(std::max<std::size_t>(chunk, 1)), left_(length) {}

LineReader::Result LineReader::readLine(std::string& line) {
    for (;;) {
        // With nothing buffered the flag stays set until a byte arrives. "a\r" and then "\nb\n" in
        // separate reads therefore give "a" and "b", with no empty line between them.
        if (skipLf_ && begin_ < end_) {
            if (buf_[begin_] == '\n') scanned_ = std::max(scanned_, ++begin_);
            skipLf_ = false;
        }
        // Starts where the last scan stopped, so a long line arriving in pieces is not searched
        // again from its beginning.
        const std::size_t at = findTerminator(buf_.get(), scanned_, end_);
        if (at < end_) return takeLine(line, at);
        scanned_ = end_;
        if (end_ - begin_ > maxLine_)
            throw ioError("read", "line longer than " + std::to_string(maxLine_) + " bytes");
        if (ended_) {
            if (begin_ == end_) return Result::end;
            return takeLine(line, end_);
        }
        // At the end of the stream fill() sets ended_, and one more turn of the loop hands out the
        // unterminated rest.
        if (!fill() && timedOut_) return Result::timeout;
    }
}

LineReader::Result LineReader::takeLine(std::string& line, std::size_t terminator) {
    // Repeats the limit for a line that came in together with its terminator: with maxLine_ 4,
    // "abcdef\n" in one read never reaches the check in readLine.
    if (terminator - begin_ > maxLine_)
        throw ioError("read", "line longer than " + std::to_string(maxLine_) + " bytes");
    line.assign(buf_.get() + begin_, terminator - begin_);
    if (terminator < end_) {
        skipLf_ = buf_[terminator] == '\r';
        ++terminator;
    }
    begin_ = scanned_ = terminator;
    return Result::line;
}

bool LineReader::fill() {
    timedOut_ = false;
    if (left_ == 0) {
        ended_ = true;
        return false;
    }
    makeRoom();
    // Never zero here, since a read of zero bytes would return 0 and pass for the end of the
    // stream.
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(capacity_ - end_, left_));
    for (;;) {
        const ssize_t n = nonBlocking_ ? ::recv(fd_, buf_.get() + end_, room, MSG_DONTWAIT)
                                       : ::read(fd_, buf_.get() + end_, room);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            received_ += static_cast<std::uint64_t>(n);
            // wholeStream means no limit, so it is not counted down.
            if (left_ != wholeStream) left_ -= static_cast<std::uint64_t>(n);
            return true;
        }
        if (n == 0) {
            ended_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw ioError("read");
        timedOut_ = true;
        return false;
    }
}

// Keeps the pending line at the front of a buffer with space after it.
void LineReader::makeRoom() {
    if (begin_ == end_) {
        begin_ = scanned_ = end_ = 0;
        if (capacity_ > std::max(chunk_, keptCapacity)) {
            buf_.reset();
            capacity_ = 0;
        }
    }
    if (end_ < capacity_) return;
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
        return;
    }
    std::size_t grown = std::max(chunk_, capacity_ * 2);
    // One byte over the limit is enough to detect a line that is too long. With chunk_ 4096 and
    // maxLine_ 10000 the capacity goes 4096, 8192, 10001.
    if (maxLine_ != unlimited) grown = std::min(grown, std::max(chunk_, maxLine_ + 1));
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = grown;
}

// ---- writing ----

namespace {

template <typename WriteOnce>
bool writeLoop(std::string_view text, WriteOnce writeOnce) noexcept {
    while (!text.empty()) {
        const ssize_t n = writeOnce(text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool sendAll(int fd, std::string_view text) noexcept {
    return writeLoop(text, [fd](const char* p, std::size_t n) {
        return ::send(fd, p, n, MSG_NOSIGNAL);
    });
}

bool writeAll(int fd, std::string_view text) noexcept {
    return writeLoop(text, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

void LineWriter::writeLine(std::string_view text) {
    if (failed_) return;
    pending_.append(text);
    pending_.push_back('\n');
}

void LineWriter::flush() noexcept {
    if (!failed_ && !pending_.empty() && !sendAll(fd_, pending_)) failed_ = true;
    // clear() would keep the large allocation; swapping with an empty string gives it back.
    if (pending_.capacity() > keptCapacity)
        std::string().swap(pending_);
    else
        pending_.clear();
}

bool writeParts(int fd, std::initializer_list<std::string_view> parts) noexcept {
    constexpr std::size_t maxParts = 4;
    iovec vec[maxParts];
    std::size_t count = 0;
    std::size_t total = 0;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        // Refuses before anything is written; empty parts take up no slot.
        if (count == maxParts) return false;
        vec[count++] = {const_cast<char*>(part.data()), part.size()};
        total += part.size();
    }
    if (count == 0) return true;
    ssize_t n;
    do {
        n = ::writev(fd, vec, static_cast<int>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == total) return true;
    // A short write: finish part by part.
    auto skip = static_cast<std::size_t>(n);
    // If "abcd" and "efg" stop after 5 bytes, the first part uses up 4, skip is left at 1, and
    // "fg" is written.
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

// ---- console ----

namespace {

std::mutex consoleMutex;

void writeConsoleLine(int fd, std::string_view text) {
    // One mutex serves both outputs, so their lines stay whole even when they share a terminal.
    const std::lock_guard lock(consoleMutex);
    writeParts(fd, {text, "\n"});  // nowhere left to report a failure
}

}  // namespace

void consola(std::string_view text) { writeConsoleLine(STDOUT_FILENO, text); }

void consolaError(std::string_view text) { writeConsoleLine(STDERR_FILENO, text); }
