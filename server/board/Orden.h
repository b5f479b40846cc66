// Where a figure stands in the board's order.
#pragma once

#include <compare>
#include <cstdint>

// An era, then two numbers, compared in turn. For a board file the era is
// 0 and the numbers are 0 and the count of its appends; for a stream the
// numbers are an entry id's milliseconds and sequence, and the era grows
// each time the stream's ids go back (the key deleted and made anew, a
// Redis replaced by one that holds less): every figure of a new era comes
// after every figure of the ones before. The empty order comes before
// every figure.
struct Orden {
    std::uint64_t era = 0;
    std::uint64_t alto = 0;
    std::uint64_t bajo = 0;

    // clang-tidy 14 takes the comparison with 0 inside a defaulted <=> for a null pointer.
    friend constexpr auto operator<=>(const Orden&, const Orden&) = default;  // NOLINT(modernize-use-nullptr)
};
