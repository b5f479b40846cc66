/*
 * Cuts a stream of bytes into lines inside one buffer. The caller fills it with space() and
 * commit(), then calls next() until it returns nothing. `scanned` remembers what was already
 * searched, so a line that arrives in pieces is not searched again from its start.
 */
#include "LineCutter.h"

#include <cstring>

LineCutter::LineCutter(std::size_t maxLine, std::size_t head) : maxLine(maxLine), headSize(head) {}

std::span<char> LineCutter::space(std::size_t size) {
    if (start > 0) {
        buffer.erase(0, start);
        start = 0;
    }
    filled = buffer.size();
    buffer.resize(filled + size);
    return {buffer.data() + filled, size};
}

// Trims the room that was not used; without this, next() would read filler bytes as text.
void LineCutter::commit(std::size_t received) { buffer.resize(filled + received); }

std::optional<LineCutter::Piece> LineCutter::next() {
    for (;;) {
        const char* from = buffer.data() + start + scanned;
        const std::size_t left = buffer.size() - start - scanned;
        const char* lf = left > 0 ? std::char_traits<char>::find(from, left, '\n') : nullptr;
        if (skipping) {
            if (lf == nullptr) {  // all of it belongs to the cut line
                buffer.clear();
                start = scanned = 0;
                return std::nullopt;
            }
            start = static_cast<std::size_t>(lf - buffer.data()) + 1;
            scanned = 0;
            skipping = false;
            continue;
        }
        if (lf != nullptr) {
            const auto end = static_cast<std::size_t>(lf - buffer.data());
            const std::string_view line(buffer.data() + start, end - start);
            start = end + 1;
            scanned = 0;
            // A long line whose LF has already come is cut too, but leaves nothing to skip.
            if (line.size() <= maxLine) return Piece{false, line};
            head.assign(line.substr(0, headSize));
            return Piece{true, head};
        }
        scanned += left;
        if (start == buffer.size()) {
            // Nothing held: a quiet session keeps no buffer at all.
            std::string().swap(buffer);
            start = scanned = 0;
        }
        // Exactly maxLine bytes may still be a whole line: with a cap of 4, "abcd" waits for more
        // and "abcde" is cut.
        if (scanned <= maxLine) return std::nullopt;
        head.assign(buffer, start, headSize);
        buffer.clear();
        start = scanned = 0;
        skipping = true;
        return Piece{true, head};
    }
}
