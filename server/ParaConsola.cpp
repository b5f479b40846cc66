/*
 * Rewrites text for display: control bytes and malformed UTF-8 become \x and two hex digits, while
 * tabs and well-formed characters pass unchanged. Backslashes are doubled, so that an escape can
 * be told from the same characters present in the input. The result is appended to the caller's
 * string and nothing is remembered between calls, so a character split over two calls comes out as
 * escaped bytes.
 */
#include "ParaConsola.h"

#include <cstddef>

namespace {

bool continuacion(unsigned char byte, unsigned char desde = 0x80, unsigned char hasta = 0xbf) {
    return byte >= desde && byte <= hasta;
}

// The length of the valid UTF-8 sequence that starts at `at`, or 0: no
// overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t longitudUtf8(std::string_view texto, std::size_t at) {
    // Past the end it gives 0, which no continuation range accepts, so a sequence cut off by the
    // end of the text is rejected.
    const auto byte = [&](std::size_t i) -> unsigned char {
        return at + i < texto.size() ? static_cast<unsigned char>(texto[at + i]) : 0;
    };
    const unsigned char primero = byte(0);
    if (primero >= 0xc2 && primero <= 0xdf) return continuacion(byte(1)) ? 2 : 0;
    if (primero >= 0xe0 && primero <= 0xef) {
        // The second byte carries the limits: e0 80 would be overlong, ed a0 a surrogate.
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

void escapar(std::string& visible, unsigned char byte) {
    static constexpr char hex[] = "0123456789abcdef";
    visible += "\\x";
    visible += hex[byte >> 4];
    visible += hex[byte & 0xf];
}

// Printable ASCII but the backslash: the bytes of most figures, copied as
// a run.
bool seMuestraTalCual(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '\\'; }

}  // namespace

std::string paraConsola(std::string_view texto) {
    std::string visible;
    visible.reserve(texto.size());
    mostrar(texto, visible);
    return visible;
}

void mostrar(std::string_view texto, std::string& visible) {
    for (std::size_t i = 0; i < texto.size();) {
        std::size_t fin = i;
        while (fin < texto.size() && seMuestraTalCual(static_cast<unsigned char>(texto[fin]))) ++fin;
        if (fin > i) {
            visible.append(texto.substr(i, fin - i));
            i = fin;
            continue;
        }
        const auto byte = static_cast<unsigned char>(texto[i]);
        if (byte == '\\') {
            visible += "\\\\";
            ++i;
        } else if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
                escapar(visible, byte);
            else
                visible += static_cast<char>(byte);
            ++i;
        } else if (const std::size_t n = longitudUtf8(texto, i); n == 0) {
            // Only this byte is consumed, so the next one is judged afresh: c3 41 gives \xc3 and
            // then A.
            escapar(visible, byte);
            ++i;
        } else if (n == 2 && byte == 0xc2 && static_cast<unsigned char>(texto[i + 1]) < 0xa0) {
            // Both bytes are escaped: c2 85 becomes \xc2\x85, whereas c2 a0 is copied below.
            escapar(visible, byte);  // a C1 control
            escapar(visible, static_cast<unsigned char>(texto[i + 1]));
            i += 2;
        } else {
            visible.append(texto.substr(i, n));
            i += n;
        }
    }
}
