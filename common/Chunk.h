// How much one read or write of a connection or the board moves at most.
#pragma once

#include <cstddef>

// Large enough that a replay or a fast client costs a few system calls per
// thousand lines, small enough that a thousand sessions hold little.
inline constexpr std::size_t chunkSize = std::size_t{64} * 1024;
