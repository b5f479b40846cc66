#include "process/Activacion.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/IOError.h"
#include "common/Printable.h"

// The protocol is two environment variables (a third, LISTEN_FDNAMES, is
// only removed) and a descriptor number: a few lines here, where
// libsystemd's sd_listen_fds would be a library loaded for nothing else.
namespace {

constexpr int pasado = 3;  // SD_LISTEN_FDS_START, the first descriptor systemd passes
constexpr std::string_view nombre = "listening socket 3";

// The environment is read and changed only here, before any thread starts.
std::optional<std::string> variable(const char* clave) {
    const char* valor = std::getenv(clave);  // NOLINT(concurrency-mt-unsafe)
    if (valor == nullptr) return std::nullopt;
    return std::string(valor);
}

void olvidar() {
    for (const char* clave : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
        ::unsetenv(clave);  // NOLINT(concurrency-mt-unsafe)
}

std::optional<long long> numero(std::string_view texto) {
    long long valor = 0;
    const auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    if (error != std::errc() || fin != texto.data() + texto.size() || texto.empty()) return std::nullopt;
    return valor;
}

int opcion(const Fd& socket, int cual) {
    int valor = 0;
    socklen_t longitud = sizeof valor;
    if (::getsockopt(socket.get(), SOL_SOCKET, cual, &valor, &longitud) != 0) throw ioError(nombre);
    return valor;
}

// Made what the server's own listener is: a listening stream socket,
// non-blocking (the accept loop takes connections until none is left) and
// close-on-exec. Throws IOError.
Fd comprobar() {
    // Not owned until it is known to be open: a descriptor 3 that
    // something else opens later is not ours to close.
    if (::fcntl(pasado, F_GETFD) < 0) throw ioError(nombre);
    Fd socket(pasado);
    if (opcion(socket, SO_TYPE) != SOCK_STREAM) throw ioError(nombre, "not a stream socket");
    if (opcion(socket, SO_ACCEPTCONN) == 0) throw ioError(nombre, "not listening");
    const int estado = ::fcntl(pasado, F_GETFL);
    if (estado < 0 || ::fcntl(pasado, F_SETFL, estado | O_NONBLOCK) != 0 || ::fcntl(pasado, F_SETFD, FD_CLOEXEC) != 0)
        throw ioError("fcntl");
    return socket;
}

}  // namespace

Activacion Activacion::recibir() {
    const std::optional<std::string> pid = variable("LISTEN_PID"), fds = variable("LISTEN_FDS");
    olvidar();
    Activacion activacion;
    if (!pid) return activacion;
    try {
        const std::optional<long long> para = numero(*pid);
        if (!para || *para <= 0) throw ioError("LISTEN_PID", "not a process number: " + printable(*pid));
        if (*para != ::getpid()) return activacion;  // meant for another process
        if (!fds || fds != "1")
            throw ioError("LISTEN_FDS", "one listening socket expected, not " + (fds ? printable(*fds) : "none"));
        activacion.socket = comprobar();
    } catch (const IOError& error) {
        activacion.fallo = error.what();
    }
    return activacion;
}

Fd Activacion::tomar() {
    if (fallo) throw IOError(*fallo);
    return std::move(socket);
}
