// Where a figure stands in the board's order.
#pragma once

#include <compare>
#include <cstdint>

// Two numbers compared in turn: for a board file 0 and the count of its
// appends, for a stream an entry id's milliseconds and sequence. The empty
// order comes before every figure.
struct Orden {
    std::uint64_t alto = 0;
    std::uint64_t bajo = 0;

    // clang-tidy 14 takes the comparison with 0 inside a defaulted <=> for a null pointer.
    friend constexpr auto operator<=>(const Orden&, const Orden&) = default;  // NOLINT(modernize-use-nullptr)
};
