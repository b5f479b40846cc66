#include "board/AnotacionEnCurso.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

// "desde hasta", both decimal. A lone number, as older servers wrote, is
// not taken either: it cannot be told from one planted by hand.
std::optional<Anotacion> leerRegistro(const char* valor, const char* fin) {
    Anotacion anotacion;
    const auto desde = std::from_chars(valor, fin, anotacion.desde);
    if (desde.ec != std::errc() || desde.ptr == fin || *desde.ptr != ' ' || anotacion.desde < 0) return std::nullopt;
    const auto hasta = std::from_chars(desde.ptr + 1, fin, anotacion.hasta);
    if (hasta.ec != std::errc() || hasta.ptr != fin || anotacion.hasta < anotacion.desde) return std::nullopt;
    return anotacion;
}

// The byte at `donde`, or nothing when it cannot be read.
std::optional<char> byteEn(int fd, off_t donde) {
    char byte = 0;
    for (;;) {
        const ssize_t leido = ::pread(fd, &byte, 1, donde);
        if (leido == 1) return byte;
        if (leido < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

bool empiezaLinea(int fd, off_t donde) {
    if (donde == 0) return true;
    const std::optional<char> antes = byteEn(fd, donde - 1);
    return antes && (*antes == '\n' || *antes == '\r');
}

// The end of the whole lines of [desde, hasta): just past the last LF in
// it, or `desde` when it holds none. Reads the file backwards a block at a
// time. -1 when the file cannot be read.
off_t finDeLineasEnteras(int fd, off_t desde, off_t hasta) {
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

}  // namespace

bool empezarAnotacion(int fd, Anotacion anotacion) noexcept {
    char valor[48];
    char* const fin = valor + sizeof valor;
    const auto desde = std::to_chars(valor, fin, anotacion.desde);
    if (desde.ec != std::errc() || desde.ptr == fin) return false;
    *desde.ptr = ' ';
    const auto hasta = std::to_chars(desde.ptr + 1, fin, anotacion.hasta);
    return hasta.ec == std::errc() && ::fsetxattr(fd, nombreDelRegistro, valor, hasta.ptr - valor, 0) == 0;
}

void terminarAnotacion(int fd) noexcept { ::fremovexattr(fd, nombreDelRegistro); }

Diagnostico diagnosticar(int fd, off_t size) noexcept {
    Diagnostico diagnostico{false, size, false};
    char valor[48];
    const ssize_t n = ::fgetxattr(fd, nombreDelRegistro, valor, sizeof valor);
    if (n < 0 && errno != ERANGE) return diagnostico;
    diagnostico.hayRegistro = true;
    const std::optional<Anotacion> anotacion = n < 0 ? std::nullopt : leerRegistro(valor, valor + n);
    if (size < 0 || !anotacion || anotacion->desde > size || !empiezaLinea(fd, anotacion->desde))
        return diagnostico;  // not a record of an append to this file
    const off_t desde = anotacion->desde, hasta = anotacion->hasta;
    if (size >= hasta) {
        // Whole, and anything after it came later; or cut short, and then
        // appended to by a program that knew nothing of the record.
        diagnostico.anadidoTrasCorte = hasta > desde && byteEn(fd, hasta - 1) != '\n';
        return diagnostico;
    }
    diagnostico.finEntero = finDeLineasEnteras(fd, desde, size);
    return diagnostico;
}
