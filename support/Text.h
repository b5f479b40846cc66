// Taking apart the texts the server writes: its console and its board.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The LF-ended lines of `text`, without their LF. A last line without LF
// (one being written, or torn) is kept as it is; an empty text has none.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text);
// The same lines with their LF, so that joining them gives `text` back.
std::vector<std::string_view> splitLinesWithEnds(std::string_view text);
// How often `needle` occurs in `haystack`, without overlaps.
std::size_t countOf(std::string_view haystack, std::string_view needle);
