// What a page may send as a figure: one line the server takes whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/Protocolo.h"

namespace web {

// The server's own cap on a line; a longer figure would end its session.
inline constexpr std::size_t figuraMaxima = lineaMaxima;

// Why a page's message cannot go to the server as one figure line, or
// nothing when it can: more than 1 MiB, or a CR or LF in it, which the
// server would take as the end of a line (and the rest as more figures).
std::optional<std::string_view> motivoDeRechazo(std::string_view mensaje);

}  // namespace web
