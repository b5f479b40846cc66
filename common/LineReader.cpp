#include "common/LineReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "common/Chunk.h"
#include "common/IOError.h"

namespace {

// Past this size an empty buffer is given back, so that one long line does
// not pin its memory for the rest of the session.
constexpr std::size_t keptCapacity = chunkSize;

// The first LF or CR in [from, to), or `to`. memchr runs much faster than
// a byte loop over the stretches between line ends; it looks a block at a
// time, so that a text of many CRs and no LF is not searched to its end for
// every line.
std::size_t findTerminator(const char* data, std::size_t from, std::size_t to) {
    constexpr std::size_t block = 256;
    for (std::size_t start = from; start < to; start += block) {
        const std::size_t stop = std::min(start + block, to);
        const auto* lf = static_cast<const char*>(std::memchr(data + start, '\n', stop - start));
        const std::size_t lfAt = lf ? static_cast<std::size_t>(lf - data) : stop;
        const auto* cr = static_cast<const char*>(std::memchr(data + start, '\r', lfAt - start));
        if (cr) return static_cast<std::size_t>(cr - data);
        if (lf) return lfAt;
    }
    return to;
}

IOError lineTooLong(std::size_t maxLine) {
    return ioError("read", "line longer than " + std::to_string(maxLine) + " bytes");
}

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLine, std::size_t chunk)
    : fd(fd), maxLine(maxLine), chunk(std::max<std::size_t>(chunk, 1)) {}

LineReader::Result LineReader::readLine(std::string& line) {
    for (;;) {
        if (const Result buffered = readBufferedLine(line); buffered != Result::wouldBlock) return buffered;
        if (!fill() && wouldBlock) return Result::wouldBlock;
    }
}

LineReader::Result LineReader::readBufferedLine(std::string& line) {
    if (skipLf && begin < end) {
        if (buf[begin] == '\n') scanned = std::max(scanned, ++begin);
        skipLf = false;
    }
    const std::size_t at = findTerminator(buf.get(), scanned, end);
    if (at < end) return takeLine(line, at);
    scanned = end;
    if (end - begin > maxLine) throw lineTooLong(maxLine);
    if (!ended) return Result::wouldBlock;
    if (begin == end || broken) return Result::end;
    return takeLine(line, end);
}

LineReader::Result LineReader::takeLine(std::string& line, std::size_t terminator) {
    if (terminator - begin > maxLine) throw lineTooLong(maxLine);
    line.assign(buf.get() + begin, terminator - begin);
    if (terminator < end) {
        skipLf = buf[terminator] == '\r';
        ++terminator;
    }
    begin = scanned = terminator;
    return Result::line;
}

bool LineReader::fill() {
    wouldBlock = false;
    makeRoom();
    const std::size_t room = capacity - end;
    for (;;) {
        const ssize_t n =
            nonBlocking ? ::recv(fd, buf.get() + end, room, MSG_DONTWAIT) : ::read(fd, buf.get() + end, room);
        if (n > 0) {
            end += static_cast<std::size_t>(n);
            receivedBytes += static_cast<std::uint64_t>(n);
            return true;
        }
        if (n == 0) {
            ended = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw ioError("read");
        wouldBlock = true;
        return false;
    }
}

// Keeps the pending line at the front of a buffer with space after it.
void LineReader::makeRoom() {
    if (begin == end) {
        begin = scanned = end = 0;
        if (capacity > std::max(chunk, keptCapacity)) {
            buf.reset();
            capacity = 0;
        }
    }
    if (end < capacity) return;
    if (begin > 0) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
        return;
    }
    std::size_t grown = std::max(chunk, capacity * 2);
    if (maxLine != unlimited) grown = std::min(grown, std::max(chunk, maxLine + 1));
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end > 0) std::memcpy(bigger.get(), buf.get(), end);
    buf = std::move(bigger);
    capacity = grown;
}

void LineReader::release() noexcept {
    if (begin != end) return;
    buf.reset();
    capacity = begin = scanned = end = 0;
}
