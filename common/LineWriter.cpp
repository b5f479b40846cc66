#include "common/LineWriter.h"

#include <cstddef>

#include "common/Bloque.h"
#include "common/Fd.h"

namespace {

// Past this size the buffer of a flushed writer is given back.
constexpr std::size_t keptCapacity = bloque;

}  // namespace

void LineWriter::writeLine(std::string_view text) {
    if (hasFailed) return;
    pending.append(text);
    pending.push_back('\n');
}

void LineWriter::flush() noexcept {
    if (!hasFailed && !pending.empty() && !sendAll(fd, pending)) hasFailed = true;
    if (pending.capacity() > keptCapacity)
        std::string().swap(pending);
    else
        pending.clear();
}

void LineWriter::send(std::string_view bytes) noexcept {
    flush();
    if (!hasFailed && !sendAll(fd, bytes)) hasFailed = true;
}
