#include "board/AnotacionEnCurso.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Small enough to stay in the inode's own room for extended attributes on
// ext4 (a record in a block of its own costs fifteen times as much), and
// enough for where the append begins and ends and the lengths of a few
// figures; more than those are not listed.
constexpr std::size_t tamMaximo = 40;

// One decimal number and the space after it, if any; false for anything
// else.
bool leerNumero(const char*& pos, const char* fin, off_t& n) {
    const auto leido = std::from_chars(pos, fin, n);
    if (leido.ec != std::errc() || n < 0) return false;
    pos = leido.ptr;
    return pos == fin || (*pos++ == ' ' && pos != fin);
}

struct Registro {
    off_t desde = 0;
    off_t hasta = 0;
    std::string_view largos;  // of each figure, LF included; empty in an older server's record

    // Calls `cada(largo)` for each figure in turn until it returns false.
    template <typename Cada>
    void porFigura(Cada cada) const {
        const char* pos = largos.data();
        off_t largo = 0;
        while (pos != largos.data() + largos.size() && leerNumero(pos, largos.data() + largos.size(), largo))
            if (!cada(largo)) return;
    }
};

// "desde hasta" then the length of each figure, or of the first few, all
// decimal, one space apart.
// Two numbers alone are an older server's record; a lone number, as still
// older servers wrote, is not taken: it cannot be told from one planted by
// hand.
std::optional<Registro> leerRegistro(const char* valor, const char* fin) {
    Registro registro;
    const char* pos = valor;
    if (!leerNumero(pos, fin, registro.desde) || pos == fin || !leerNumero(pos, fin, registro.hasta))
        return std::nullopt;
    if (registro.hasta < registro.desde) return std::nullopt;
    registro.largos = {pos, static_cast<std::size_t>(fin - pos)};
    off_t suma = 0;
    while (pos != fin) {
        off_t largo = 0;
        if (!leerNumero(pos, fin, largo) || largo == 0) return std::nullopt;
        suma += largo;
    }
    if (suma > registro.hasta - registro.desde) return std::nullopt;
    return registro;
}

// `antes` (unless 0), then `n` in decimal, at `pos`; nullptr when they do
// not fit before `fin`.
char* ponerNumero(char* pos, char* fin, char antes, off_t n) {
    if (antes != 0) {
        if (pos == fin) return nullptr;
        *pos++ = antes;
    }
    const auto escrito = std::to_chars(pos, fin, n);
    return escrito.ec == std::errc() ? escrito.ptr : nullptr;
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

// The first LF of [desde, hasta), or `hasta` when it holds none; -1 when the
// file cannot be read.
off_t primerFinDeLinea(int fd, off_t desde, off_t hasta) {
    char pieza[4096];
    for (off_t inicio = desde; inicio < hasta;) {
        const auto cuantos = static_cast<std::size_t>(std::min(hasta - inicio, static_cast<off_t>(sizeof pieza)));
        const ssize_t leidos = ::pread(fd, pieza, cuantos, inicio);
        if (leidos < 0 && errno == EINTR) continue;
        if (leidos != static_cast<ssize_t>(cuantos)) return -1;
        if (const void* lf = std::memchr(pieza, '\n', cuantos)) return inicio + (static_cast<const char*>(lf) - pieza);
        inicio += leidos;
    }
    return hasta;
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

// Follows the record's figures through the file: each whole one ends in an
// LF just where its length says. The first that does not is the one a kill
// cut short. When the file ends inside it, no line of anyone else's follows
// and the cut goes. A whole line in its place, shorter or longer, may be
// another program's own, written after a kill that left none of this
// figure, or the cut figure with another program's line break: which
// cannot be known, so both stay and the doubt is said. Past the listed
// figures, the rest of the append is read as an older server's record:
// false when it is to be, with `desde` where the unlisted ones begin.
bool seguirFiguras(int fd, off_t size, Registro& registro, Diagnostico& diagnostico) {
    off_t inicio = registro.desde;
    bool cortada = false;
    registro.porFigura([&](off_t largo) {
        const off_t lf = primerFinDeLinea(fd, inicio, std::min(size, inicio + largo));
        if (lf < size && lf == inicio + largo - 1) {
            inicio += largo;
            return true;
        }
        cortada = true;
        if (lf < 0) {
            diagnostico.finEntero = -1;
        } else if (lf == size) {
            diagnostico.finEntero = inicio;
        } else if (lf > inicio) {  // at an LF right where it begins, none of this figure reached the file
            diagnostico.duda = Diagnostico::Duda::anadidoTrasCorte;
        }
        return false;
    });
    registro.desde = inicio;
    return cortada || inicio == registro.hasta;
}

// What an older server's record, which gives no figure's length, settles:
// a cut first line with nothing after it goes, a whole append stays; past
// the first line, a cut figure and another program's line after it cannot
// be told apart, and the board stays whole, with the doubt said. The
// unlisted figures of a long batch are read as before: the text after
// their last LF is cut off.
void leerComoAntes(int fd, off_t size, const Registro& registro, bool antiguo, Diagnostico& diagnostico) {
    const off_t desde = registro.desde, hasta = registro.hasta;
    if (hasta == desde) return;
    const off_t fin = std::min(size, hasta);
    if (size >= hasta) {
        if (byteEn(fd, hasta - 1) != '\n') diagnostico.duda = Diagnostico::Duda::anadidoTrasCorte;
        return;
    }
    const off_t lf = primerFinDeLinea(fd, desde, fin);
    if (lf < 0) {
        diagnostico.finEntero = -1;
    } else if (lf == fin) {
        diagnostico.finEntero = desde;
    } else if (antiguo) {
        diagnostico.duda = Diagnostico::Duda::registroAntiguo;
    } else {
        diagnostico.finEntero = finDeLineasEnteras(fd, desde, size);
    }
}

}  // namespace

bool empezarAnotacion(int fd, off_t desde, std::string_view figuras) noexcept {
    std::array<char, tamMaximo> valor;  // NOLINT(cppcoreguidelines-pro-type-member-init): written before it is read
    char* const fin = valor.data() + valor.size();
    char* const desdeFin = ponerNumero(valor.data(), fin, 0, desde);
    char* pos = desdeFin ? ponerNumero(desdeFin, fin, ' ', desde + static_cast<off_t>(figuras.size())) : nullptr;
    if (pos == nullptr) return false;
    for (std::size_t inicio = 0; inicio < figuras.size();) {
        const std::size_t lf = figuras.find('\n', inicio);
        const std::size_t siguiente = lf == std::string_view::npos ? figuras.size() : lf + 1;
        char* const tras = ponerNumero(pos, fin, ' ', static_cast<off_t>(siguiente - inicio));
        if (tras == nullptr) break;
        pos = tras;
        inicio = siguiente;
    }
    return ::fsetxattr(fd, nombreDelRegistro, valor.data(), static_cast<std::size_t>(pos - valor.data()), 0) == 0;
}

// An append of nothing: an older server's record of an empty range.
bool admiteRegistro(int fd, off_t donde) noexcept {
    std::array<char, 48> valor{};
    char* const fin = valor.data() + valor.size();
    char* const primero = ponerNumero(valor.data(), fin, 0, donde);
    char* const segundo = primero ? ponerNumero(primero, fin, ' ', donde) : nullptr;
    if (segundo == nullptr) return false;
    if (::fsetxattr(fd, nombreDelRegistro, valor.data(), static_cast<std::size_t>(segundo - valor.data()), 0) != 0)
        return false;
    ::fremovexattr(fd, nombreDelRegistro);
    return true;
}

void terminarAnotacion(int fd) noexcept { ::fremovexattr(fd, nombreDelRegistro); }

Diagnostico diagnosticar(int fd, off_t size) noexcept {
    Diagnostico diagnostico{false, size, Diagnostico::Duda::ninguna};
    std::array<char, 2 * tamMaximo> valor;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
    const ssize_t n = ::fgetxattr(fd, nombreDelRegistro, valor.data(), valor.size());
    if (n < 0 && errno != ERANGE) return diagnostico;
    diagnostico.hayRegistro = true;
    std::optional<Registro> registro = n < 0 ? std::nullopt : leerRegistro(valor.data(), valor.data() + n);
    if (size < 0 || !registro || registro->desde > size || !empiezaLinea(fd, registro->desde))
        return diagnostico;  // not a record of an append to this file
    if (registro->largos.empty())
        leerComoAntes(fd, size, *registro, true, diagnostico);
    else if (!seguirFiguras(fd, size, *registro, diagnostico))
        leerComoAntes(fd, size, *registro, false, diagnostico);
    return diagnostico;
}
