#include "common/Printable.h"

#include <algorithm>
#include <cstddef>

namespace {

bool continuacion(unsigned char byte, unsigned char desde = 0x80, unsigned char hasta = 0xbf) {
    return byte >= desde && byte <= hasta;
}

// The length of the valid UTF-8 sequence that starts at `at`, or 0: no
// overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t longitudUtf8(std::string_view texto, std::size_t at) {
    const auto byte = [&](std::size_t i) -> unsigned char {
        return at + i < texto.size() ? static_cast<unsigned char>(texto[at + i]) : 0;
    };
    const unsigned char primero = byte(0);
    if (primero >= 0xc2 && primero <= 0xdf) return continuacion(byte(1)) ? 2 : 0;
    if (primero >= 0xe0 && primero <= 0xef) {
        const unsigned char desde = primero == 0xe0 ? 0xa0 : 0x80;
        const unsigned char hasta = primero == 0xed ? 0x9f : 0xbf;
        return continuacion(byte(1), desde, hasta) && continuacion(byte(2)) ? 3 : 0;
    }
    if (primero >= 0xf0 && primero <= 0xf4) {
        const unsigned char desde = primero == 0xf0 ? 0x90 : 0x80;
        const unsigned char hasta = primero == 0xf4 ? 0x8f : 0xbf;
        return continuacion(byte(1), desde, hasta) && continuacion(byte(2)) && continuacion(byte(3)) ? 4 : 0;
    }
    return 0;
}

// Where the shown text goes: appended to a string, or only measured.
struct Anexo {
    std::string& visible;
    void tal(std::string_view texto) { visible.append(texto); }
    void escapar(unsigned char byte) {
        static constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        visible.append(escape, sizeof escape);
    }
};
struct Medida {
    std::size_t bytes = 0;
    void tal(std::string_view texto) { bytes += texto.size(); }
    void escapar(unsigned char) { bytes += 4; }
};

// A text past this size is measured before it is shown.
constexpr std::size_t largo = 4096;

// Printable ASCII but the backslash: the bytes of most figures, copied as
// a run.
bool seMuestraTalCual(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '\\'; }

template <typename Salida>
void recorrer(std::string_view texto, Salida& salida) {
    for (std::size_t i = 0; i < texto.size();) {
        std::size_t fin = i;
        while (fin < texto.size() && seMuestraTalCual(static_cast<unsigned char>(texto[fin]))) ++fin;
        if (fin > i) {
            salida.tal(texto.substr(i, fin - i));
            i = fin;
            continue;
        }
        const auto byte = static_cast<unsigned char>(texto[i]);
        if (byte == '\\') {
            salida.tal("\\\\");
            ++i;
        } else if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
                salida.escapar(byte);
            else
                salida.tal(texto.substr(i, 1));
            ++i;
        } else if (const std::size_t n = longitudUtf8(texto, i); n == 0) {
            salida.escapar(byte);
            ++i;
        } else if (n == 2 && byte == 0xc2 && static_cast<unsigned char>(texto[i + 1]) < 0xa0) {
            salida.escapar(byte);  // a C1 control
            salida.escapar(static_cast<unsigned char>(texto[i + 1]));
            i += 2;
        } else {
            salida.tal(texto.substr(i, n));
            i += n;
        }
    }
}

}  // namespace

std::string printable(std::string_view texto) {
    std::string visible;
    visible.reserve(texto.size());
    appendPrintable(texto, visible);
    return visible;
}

// A long text is measured first, so that its shown form is allocated once
// at its size: grown by doubling, up to four times the bytes of a figure of
// control bytes, it would hold two large buffers at once, and leave the
// allocator a larger one to keep.
void appendPrintable(std::string_view texto, std::string& visible) {
    if (texto.size() > largo) {
        Medida medida;
        recorrer(texto, medida);
        const std::size_t hace = visible.size() + medida.bytes;
        if (hace > visible.capacity()) visible.reserve(std::max(hace, 2 * visible.capacity()));
    }
    Anexo anexo{visible};
    recorrer(texto, anexo);
}
