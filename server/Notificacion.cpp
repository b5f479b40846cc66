#include "Notificacion.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "Fd.h"

namespace {

struct Direccion {
    sockaddr_un un{};
    socklen_t longitud = 0;
};

// The datagram socket's address from NOTIFY_SOCKET: a path, or with a
// leading '@' an abstract name (whose first byte is then NUL and whose
// length is exact, with no terminator).
std::optional<Direccion> direccionDe(std::string_view nombre) {
    Direccion direccion;
    direccion.un.sun_family = AF_UNIX;
    const bool abstracta = nombre.starts_with('@');
    const std::size_t cabe = sizeof direccion.un.sun_path - (abstracta ? 0 : 1);
    if ((!abstracta && !nombre.starts_with('/')) || nombre.size() > cabe) return std::nullopt;
    std::memcpy(direccion.un.sun_path, nombre.data(), nombre.size());
    if (abstracta) direccion.un.sun_path[0] = '\0';
    direccion.longitud = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nombre.size() + (abstracta ? 0 : 1));
    return direccion;
}

}  // namespace

// libsystemd's sd_notify does the same, but one datagram is a few lines and
// keeps the server free of a library it would load for nothing else.
void avisarSistema(std::string_view estado) noexcept {
    const char* nombre = std::getenv("NOTIFY_SOCKET");
    if (nombre == nullptr) return;
    const std::optional<Direccion> direccion = direccionDe(nombre);
    if (!direccion) return;
    const Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return;
    ::sendto(socket.get(), estado.data(), estado.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&direccion->un), direccion->longitud);
}
