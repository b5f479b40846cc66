// pizarra-board compact FROM TO: the board without what its removals still
// take, and without the removals and their takings back, for an operator
// whose board has grown.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "board/Pizarra.h"

namespace tools {

struct Compactado {
    std::uint64_t quedan = 0;        // lines written to TO
    std::uint64_t removidas = 0;     // lines a removal still takes
    std::uint64_t borrados = 0;      // removals left out
    std::uint64_t reposiciones = 0;  // `reponer` lines left out
};

// Reads FROM twice: what is appended to it between the two reads is not
// written. The lines that stay are written byte for byte, in order.
Compactado compactar(Pizarra& from, Pizarra& to);

// The command: `arguments` after `compact`. An exit status.
int ordenCompactar(const std::vector<std::string_view>& arguments);

}  // namespace tools
