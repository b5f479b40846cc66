#include "Consola.h"

#include <cerrno>
#include <cstddef>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#include "LineWriter.h"

namespace {

std::mutex consoleMutex;

void writeConsoleLine(int fd, std::string_view text, std::string_view more = {}) {
    const std::lock_guard lock(consoleMutex);
    writeParts(fd, {text, more, "\n"});  // nowhere left to report a failure
}

bool readableWithin(int fd, int milliseconds) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) > 0;
}

// Until the console has room for a short line, or `parada` is readable.
bool roomOrStop(int parada) {
    pollfd ready[] = {{STDOUT_FILENO, POLLOUT, 0}, {parada, POLLIN, 0}};
    for (;;) {
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // the write will say what is wrong
        }
        if (ready[1].revents != 0) return false;
        if (ready[0].revents != 0) return true;
    }
}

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
        return continuacion(byte(1), desde, hasta) && continuacion(byte(2)) && continuacion(byte(3)) ? 4
                                                                                                    : 0;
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

void consola(std::string_view text) { writeConsoleLine(STDOUT_FILENO, text); }

void consola(std::string_view text, std::string_view more) noexcept {
    try {
        writeConsoleLine(STDOUT_FILENO, text, more);
    } catch (...) {  // a mutex that cannot be locked: nothing is written
    }
}

void consolaError(std::string_view text) { writeConsoleLine(STDERR_FILENO, text); }

bool consolaAtenta(std::string_view text, int parada) {
    std::unique_lock lock(consoleMutex, std::defer_lock);
    while (!lock.try_lock())
        if (readableWithin(parada, 10)) return false;
    if (!roomOrStop(parada)) return false;
    writeParts(STDOUT_FILENO, {text, "\n"});
    return true;
}

std::string paraConsola(std::string_view texto) {
    std::string visible;
    visible.reserve(texto.size());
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
            escapar(visible, byte);
            ++i;
        } else if (n == 2 && byte == 0xc2 && static_cast<unsigned char>(texto[i + 1]) < 0xa0) {
            escapar(visible, byte);  // a C1 control
            escapar(visible, static_cast<unsigned char>(texto[i + 1]));
            i += 2;
        } else {
            visible.append(texto.substr(i, n));
            i += n;
        }
    }
    return visible;
}
