#include "Consola.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#include "LineWriter.h"

namespace {

bool readableNow(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

// Who writes to the console, one at a time. The thread that watches for a
// stop goes first when it waits, so that sessions printing without pause
// never keep new connections waiting, and it never waits without looking
// for the stop.
class Turnos {
public:
    void tomar() {
        std::unique_lock guard(lock);
        libre.wait(guard, [this] { return !ocupada && atentos == 0; });
        ocupada = true;
    }
    // False when `parada` became readable first.
    bool tomarAtento(int parada) {
        std::unique_lock guard(lock);
        ++atentos;
        while (ocupada) {
            libre.wait_for(guard, std::chrono::milliseconds(10));
            if (ocupada && readableNow(parada)) {
                --atentos;
                libre.notify_all();
                return false;
            }
        }
        --atentos;
        ocupada = true;
        return true;
    }
    void dejar() {
        const std::lock_guard guard(lock);
        ocupada = false;
        // The watchful one may wait among the sessions: wake them all then.
        if (atentos > 0)
            libre.notify_all();
        else
            libre.notify_one();
    }

private:
    std::mutex lock;
    std::condition_variable libre;
    bool ocupada = false;  // guarded by lock
    int atentos = 0;       // guarded by lock
};

// Never destroyed: threads may still print while the process exits.
Turnos& turnos = *new Turnos;

// Held while a line is written; a writer is never left holding the turn.
class Turno {
public:
    Turno() { turnos.tomar(); }
    Turno(const Turno&) = delete;
    Turno& operator=(const Turno&) = delete;
    ~Turno() { turnos.dejar(); }
};

void writeConsoleLine(int fd, std::string_view text, std::string_view more = {}) {
    const Turno turno;
    writeParts(fd, {text, more, "\n"});  // nowhere left to report a failure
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

void consola(std::string_view text) { writeConsoleLine(STDOUT_FILENO, text); }

void consola(std::string_view text, std::string_view more) noexcept {
    try {
        writeConsoleLine(STDOUT_FILENO, text, more);
    } catch (...) {  // a mutex that cannot be locked: nothing is written
    }
}

void consolaError(std::string_view text) { writeConsoleLine(STDERR_FILENO, text); }

bool consolaAtenta(std::string_view text, int parada) {
    if (!turnos.tomarAtento(parada)) return false;
    const bool escrita = roomOrStop(parada) && writeParts(STDOUT_FILENO, {text, "\n"});
    turnos.dejar();
    return escrita || !readableNow(parada);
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
