// How client text is shown on the console.
#include <gtest/gtest.h>

#include "common/Printable.h"
#include "harness.h"

namespace {

// Each row pairs raw client bytes with the exact text `printable` must return. Bytes to be hidden
// become `\x` and two hex digits, one group per byte, and a backslash is doubled so that a typed
// `\x1b` stays distinct from a real ESC byte.
TEST(ConsoleText, ShowsWhatATerminalWouldActOnAsHexAndLeavesTheRest) {
    struct Case {
        const char* name;
        // A `std::string` made from a plain literal ends at the first NUL, so the row holding one
        // goes through `bytes`.
        std::string text;
        std::string shown;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: `\x9b31`
    // would be one escape. The rows sit on both sides of limits: U+009F is escaped, U+00A0 is
    // kept.
    const Case cases[] = {
        {"plain text and a tab", "circulo 1,2\t3", "circulo 1,2\t3"},
        {"empty", "", ""},
        {"escape sequences", "\x1b[2J\x1b]0;pwned\x07hello", "\\x1b[2J\\x1b]0;pwned\\x07hello"},
        {"NUL, CR inside a figure cannot occur, but other C0 can", bytes("a\0b\x01\x1f"), "a\\x00b\\x01\\x1f"},
        {"DEL", "x\x7fy", "x\\x7fy"},
        {"backslash cannot forge an escape", "\\x1b", "\\\\x1b"},
        {"valid UTF-8",
         "\xc3\xb1"
         "and\xc3\xba \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xb1"
         "and\xc3\xba \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C1 controls in UTF-8", "\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        {"first non-control after C1", "\xc2\xa0", "\xc2\xa0"},
        {"a lone C1 byte",
         "\x9b"
         "31m",
         "\\x9b"
         "31m"},
        {"truncated sequence", "\xe2\x82", "\\xe2\\x82"},
        {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"invalid lead then valid text",
         "\xff"
         "ok",
         "\\xffok"},
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.name;
}

}  // namespace
