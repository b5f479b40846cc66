// Splits what the server sends into its LF-ended lines with bounded memory:
// a line longer than the cap is not kept whole; only its start is handed
// out, marked as cut, and the rest is skipped up to its LF.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class LineCutter {
public:
    struct Piece {
        bool cut = false;       // the start of a longer line, `head` bytes of it
        std::string_view text;  // valid until the next call of any member
    };

    explicit LineCutter(std::size_t maxLine, std::size_t head = 1024);

    // Room for `size` more bytes at the end; commit() says how many came.
    std::span<char> space(std::size_t size);
    void commit(std::size_t received);  // at most the room given

    // The next line (without its LF) or cut start; nothing when the bytes
    // received so far hold no more: then read more. Once all is handed out
    // the buffer is freed.
    std::optional<Piece> next();

    // Bytes held, for tests of the bound.
    std::size_t held() const { return buffer.size(); }

private:
    std::size_t maxLine, headSize;
    std::string buffer;  // [start, size) not yet handed out
    std::size_t start = 0;
    std::size_t filled = 0;   // the buffer's size before the room space() gave
    std::size_t scanned = 0;  // bytes from `start` known to hold no LF
    bool skipping = false;    // inside a cut line, waiting for its LF
    std::string head;         // the start of the line being cut
};
