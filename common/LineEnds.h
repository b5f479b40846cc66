// Rewrites a stream's line ends as LF, piece by piece.
#pragma once

#include <cstddef>

// LF, CR and CR LF each become one LF, as the line reader splits them: a CR
// at the end of one piece and an LF at the start of the next are one line
// end.
class LineEnds {
public:
    // Rewrites data[0, size) in place; returns the new size.
    std::size_t normalize(char* data, std::size_t size) noexcept;
    // Whether the text so far ends inside a line, which then lacks its LF.
    bool unterminated() const noexcept { return midLine; }
    // Whether the last piece ended in a CR, whose LF may start the next.
    bool pendingCr() const noexcept { return afterCr; }
    // A piece without a CR went by unchanged; `last` is its last byte.
    void passed(char last) noexcept {
        afterCr = false;
        midLine = last != '\n';
    }

private:
    bool afterCr = false;
    bool midLine = false;
};
