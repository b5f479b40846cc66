/*
 * Cuts a text into lines that are views of the caller's buffer, and counts occurrences of a
 * string.
 */
#include "Text.h"

namespace {

std::vector<std::string_view> split(std::string_view text, bool withEnds) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        const std::size_t length = lf == std::string_view::npos ? text.size() : lf;
        // For "a\nb" the first round has length 1 and taken 2, the second 1 and 1; taken is never
        // 0, so the loop ends.
        const std::size_t taken = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(0, withEnds ? taken : length));
        text.remove_prefix(taken);
    }
    return lines;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) { return split(text, false); }
std::vector<std::string_view> splitLinesWithEnds(std::string_view text) { return split(text, true); }

std::size_t countOf(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    // The search resumes behind the match, so "aaa" holds "aa" once; needle must not be empty, or
    // the position would stand still.
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}
