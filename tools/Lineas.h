// Each line of a board, in order, as its replay sends them: a file's line
// ends (LF, CR or CR LF) are one end, and a last line without one counts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/Pizarra.h"

namespace tools {

// A Redis URL or a file; a file that must exist is not made. Throws IOError.
std::unique_ptr<Pizarra> abrirPizarra(const std::string& board, bool mustExist);

// `porLinea` gets each line without its end. Throws IOError.
void cadaLinea(Pizarra& pizarra, const std::function<void(std::string_view)>& porLinea);

}  // namespace tools
