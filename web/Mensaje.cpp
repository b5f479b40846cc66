/*
 * Tests the size before searching for line ends, so an oversized figure is refused without a scan.
 */
#include "Mensaje.h"

namespace web {

std::optional<std::string_view> motivoDeRechazo(std::string_view mensaje) {
    if (mensaje.size() > figuraMaxima) return "figura de mas de 1 MiB";
    if (mensaje.find_first_of("\r\n") != std::string_view::npos) return "figura con CR o LF";
    return std::nullopt;
}

}  // namespace web
