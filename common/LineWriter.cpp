/*
 * Gathers lines in memory and sends them on a flush; raw bytes and file ranges go out after the
 * pending lines, and the first failure stops all later output.
 */
#include "common/LineWriter.h"

#include <cerrno>
#include <cstddef>

#include <sys/sendfile.h>

#include "common/Chunk.h"
#include "common/Fd.h"

namespace {

// Past this size the buffer of a flushed writer is given back.
constexpr std::size_t keptCapacity = chunkSize;

}  // namespace

void LineWriter::writeLine(std::string_view text) {
    if (hasFailed) return;
    pending.append(text);
    pending.push_back('\n');
}

void LineWriter::flush() noexcept {
    if (!hasFailed && !pending.empty() && !sendAll(fd, pending)) hasFailed = true;
    // clear() would keep the capacity; the swap frees it.
    if (pending.capacity() > keptCapacity)
        std::string().swap(pending);
    else
        pending.clear();
}

void LineWriter::send(std::string_view bytes) noexcept {
    flush();
    if (!hasFailed && !sendAll(fd, bytes)) hasFailed = true;
}

void LineWriter::sendFile(int file, off_t offset, std::size_t bytes) noexcept {
    flush();
    while (!hasFailed && bytes > 0) {
        // The call advances offset itself, so after 3 of 10 bytes the next round asks for the
        // remaining 7.
        const ssize_t sent = ::sendfile(fd, file, &offset, bytes);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) hasFailed = true;
        if (sent <= 0) return;
        bytes -= static_cast<std::size_t>(sent);
    }
}
