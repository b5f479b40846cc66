#include "board/AnotacionEnCurso.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <sys/xattr.h>
#include <unistd.h>

std::optional<off_t> anotacionEnCurso(int fd) noexcept {
    char valor[24];
    const ssize_t n = ::fgetxattr(fd, nombreDelRegistro, valor, sizeof valor);
    if (n <= 0) return std::nullopt;
    off_t desde = 0;
    const auto [fin, error] = std::from_chars(valor, valor + n, desde);
    if (error != std::errc() || fin != valor + n || desde < 0) return 0;  // unreadable: the whole file is in doubt
    return desde;
}

bool empezarAnotacion(int fd, off_t desde) noexcept {
    char valor[24];
    const auto [fin, error] = std::to_chars(valor, valor + sizeof valor, desde);
    return error == std::errc() && ::fsetxattr(fd, nombreDelRegistro, valor, fin - valor, 0) == 0;
}

void terminarAnotacion(int fd) noexcept { ::fremovexattr(fd, nombreDelRegistro); }

off_t finDeLineasEnteras(int fd, off_t desde, off_t hasta) noexcept {
    char pieza[4096];
    for (off_t fin = hasta; fin > desde;) {
        const off_t inicio = std::max(desde, fin - static_cast<off_t>(sizeof pieza));
        const auto cuantos = static_cast<std::size_t>(fin - inicio);
        const ssize_t leidos = ::pread(fd, pieza, cuantos, inicio);
        if (leidos < 0 && errno == EINTR) continue;
        if (leidos != static_cast<ssize_t>(cuantos)) return -1;
        if (const void* lf = ::memrchr(pieza, '\n', cuantos))
            return inicio + (static_cast<const char*>(lf) - pieza) + 1;
        fin = inicio;
    }
    return desde;
}
