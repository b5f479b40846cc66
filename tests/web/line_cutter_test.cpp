// Splitting the server's stream into lines, with long lines cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "LineCutter.h"

namespace {

// Small numbers keep the cases readable: a line of up to 16 bytes passes whole, and a longer one
// leaves its first 4.
constexpr std::size_t cap = 16;
constexpr std::size_t head = 4;

// Feeds `stream` in pieces of `piece` bytes and gathers what comes out,
// cut lines as "cut:<head>".
std::vector<std::string> split(const std::string& stream, std::size_t piece, std::size_t* mostHeld = nullptr) {
    LineCutter cutter(cap, head);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t size = std::min(piece, stream.size() - at);
        // The cutter lends the room, the bytes are copied into it, and commit tells how many are
        // valid. The next piece is asked for after all finished lines have been taken out.
        const auto room = cutter.space(size);
        std::memcpy(room.data(), stream.data() + at, size);
        cutter.commit(size);
        while (const auto got = cutter.next()) out.push_back((got->cut ? "cut:" : "") + std::string(got->text));
        if (mostHeld != nullptr) *mostHeld = std::max(*mostHeld, cutter.held());
    }
    return out;
}

// A line's LF can fall anywhere in a piece. Pieces of 1 byte split every line, and one of 1000
// brings a whole stream at once, so the lines must not depend on how the bytes arrive.
TEST(LineCutter, HandsOutEachLineWholeOrItsStartWhateverThePieces) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> lines;
    };
    const std::string longest(cap, 'a');
    const Case cases[] = {
        {"lines", "circulo 10 10 5\nlinea\n", {"circulo 10 10 5", "linea"}},
        {"empty lines", "\n\nx\n", {"", "", "x"}},
        {"a line without its LF is not handed out", "a\nb", {"a"}},
        {"the longest whole line", longest + "\n", {longest}},
        {"one byte more is cut", longest + "b\nnext\n", {"cut:aaaa", "next"}},
        {"a very long line, then more", std::string(5 * cap, 'z') + "\nok\n", {"cut:zzzz", "ok"}},
        {"CR and NUL are bytes of a line", std::string("a\rb\0c\n", 6), {std::string("a\rb\0c", 5)}},
        {"two long lines in a row",
         std::string(40, 'x') + "\n" + std::string(40, 'y') + "\n",
         {"cut:xxxx", "cut:yyyy"}},
    };
    for (const auto& c : cases)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}})
            EXPECT_EQ(split(c.stream, piece), c.lines) << c.name << ", pieces of " << piece;
}

TEST(LineCutter, HoldsAtMostOneCappedLineAndOnePiece) {
    std::size_t mostHeld = 0;
    // 1600 bytes without an LF, in pieces of 5. The rest of a line already known to be too long
    // has to be dropped as it comes, since the bound below is 16 + 5 = 21 bytes.
    const std::string endless = std::string(100 * cap, 'q') + "\nfin\n";
    EXPECT_EQ(split(endless, 5, &mostHeld), (std::vector<std::string>{"cut:qqqq", "fin"}));
    EXPECT_LE(mostHeld, cap + 5);
}

}  // namespace
