#include "process/Notificacion.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "process/Consola.h"
#include "common/Fd.h"
#include "common/IOError.h"

namespace {

struct Direccion {
    sockaddr_un un{};
    socklen_t longitud = 0;
};

// The datagram socket's address from NOTIFY_SOCKET: a path, or with a
// leading '@' an abstract name (whose first byte is then NUL and whose
// length is exact, with no terminator). Throws IOError for anything else.
Direccion direccionDe(std::string_view nombre) {
    Direccion direccion;
    direccion.un.sun_family = AF_UNIX;
    const bool abstracta = nombre.starts_with('@');
    const std::size_t cabe = sizeof direccion.un.sun_path - (abstracta ? 0 : 1);
    if ((!abstracta && !nombre.starts_with('/')) || nombre.size() > cabe)
        throw ioError("NOTIFY_SOCKET", "not a socket path or an abstract name");
    std::memcpy(direccion.un.sun_path, nombre.data(), nombre.size());
    if (abstracta) direccion.un.sun_path[0] = '\0';
    direccion.longitud = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nombre.size() + (abstracta ? 0 : 1));
    return direccion;
}

void enviar(std::string_view nombre, std::string_view estado) {
    const Direccion direccion = direccionDe(nombre);
    const Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw ioError("socket");
    if (::sendto(socket.get(), estado.data(), estado.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&direccion.un), direccion.longitud) < 0)
        throw ioError("sendto");
}

}  // namespace

// libsystemd's sd_notify does the same, but one datagram is a few lines and
// keeps the server free of a library it would load for nothing else.
void avisarSistema(std::string_view estado) noexcept {
    // getenv races only with a change of the environment, which nothing in
    // the server makes.
    const char* nombre = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    if (nombre == nullptr) return;
    try {
        enviar(nombre, estado);
    } catch (const std::exception& error) {
        try {
            consolaError(std::string("pizarra: warning: cannot tell systemd ").append(estado) + ": " + error.what());
        } catch (const std::bad_alloc&) {  // not even memory for the warning
        }
    }
}
