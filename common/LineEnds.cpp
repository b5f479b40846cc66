/*
 * Compacts each piece towards its front, turning CRs into LFs, and remembers a CR at its end for
 * the next call.
 */
#include "common/LineEnds.h"

#include <cstring>

std::size_t LineEnds::normalize(char* data, std::size_t size) noexcept {
    std::size_t from = 0;
    // "a\r" and then "\nb" give "a\n" and "b".
    if (afterCr && size > 0 && data[0] == '\n') from = 1;
    if (size > 0) afterCr = false;
    std::size_t to = 0;
    while (from < size) {
        const auto* cr = static_cast<const char*>(std::memchr(data + from, '\r', size - from));
        const std::size_t stop = cr ? static_cast<std::size_t>(cr - data) : size;
        if (to != from) std::memmove(data + to, data + from, stop - from);
        to += stop - from;
        from = stop;
        if (!cr) break;
        data[to++] = '\n';
        if (++from == size)
            afterCr = true;
        else if (data[from] == '\n')
            ++from;
    }
    // A piece reduced to nothing leaves midLine as it was.
    if (to > 0) midLine = data[to - 1] != '\n';
    return to;
}
