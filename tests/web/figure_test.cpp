// What a page's message must be to go to the server as one figure line.
#include <gtest/gtest.h>

#include <string>

#include "Mensaje.h"

namespace web {

namespace {

// Each message goes through motivoDeRechazo, whose optional result is empty when the message is
// accepted; the loop checks only whether a reason came back.
TEST(FigureCheck, RefusesWhatTheServerWouldNotTakeAsOneLine) {
    struct Case {
        const char* name;
        std::string message;
        bool refused;
    };
    // The NUL case gives its length, 4, because a string built from the bare literal would end at
    // the NUL and hold just "a".
    const Case cases[] = {
        {"a figure", "circulo 10 10 5", false},
        {"empty", "", false},
        {"NUL and invalid UTF-8 are bytes of a figure", std::string("a\0b\xff", 4), false},
        {"exactly 1 MiB", std::string(figuraMaxima, 'x'), false},
        {"1 MiB and one byte", std::string(figuraMaxima + 1, 'x'), true},
        {"LF inside", "linea 0 0 1 1\npunto 2 2", true},
        {"CR inside", "linea 0 0 1 1\rpunto 2 2", true},
        {"LF at the end", "punto 1 1\n", true},
        {"CR LF at the end", "punto 1 1\r\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(motivoDeRechazo(c.message).has_value(), c.refused) << c.name;
    // The exact wording is pinned here; an empty optional equals no text, so acceptance fails too.
    EXPECT_EQ(motivoDeRechazo(std::string(figuraMaxima + 1, 'x')), "figura de mas de 1 MiB");
    EXPECT_EQ(motivoDeRechazo("a\nb"), "figura con CR o LF");
}

}  // namespace

}  // namespace web
