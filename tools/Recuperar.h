// pizarra-board removals BOARD and restore BOARD LINE: what every removal
// of a board took, and the taking back of one, for an operator whose board
// was cleared or erased by someone who should not have.
#pragma once

#include <string_view>
#include <vector>

namespace tools {

// The commands: `arguments` after `removals` and after `restore`. Exit
// statuses.
int ordenRetiradas(const std::vector<std::string_view>& arguments);
int ordenReponer(const std::vector<std::string_view>& arguments);

}  // namespace tools
