#include "process/Consola.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/Locks.h"

namespace {

Fd nuevoTimbre() {
    Fd timbre(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!timbre.valid()) throw std::runtime_error(std::string("eventfd: ") + std::generic_category().message(errno));
    return timbre;
}

// Who writes to the console, one at a time. The thread that watches for a
// stop goes first when it waits, so that sessions printing without pause
// never keep new connections waiting; it waits on the stop's descriptor
// and on a bell that the holder rings when it lets go, so that it sees a
// stop however long the console stalls, without waking on a timer.
class TurnosDeConsola {
public:
    void tomar() {
        WaitGuard guard(lock);
        while (ocupada || atentos > 0) libre.wait(guard.forWaiting());
        ocupada = true;
    }

    // False when the stop came first.
    bool tomarAtento(const AvisoDeParada& parada) {
        {
            const Guard guard(lock);
            if (!ocupada) return ocupada = true;
            ++atentos;
        }
        while (esperarTimbre(parada)) {
            const Guard guard(lock);
            if (!ocupada) {
                --atentos;
                return ocupada = true;
            }
        }
        const Guard guard(lock);
        if (--atentos == 0) libre.notify_all();
        return false;
    }

    void dejar() {
        const Guard guard(lock);
        ocupada = false;
        if (atentos > 0) {
            const std::uint64_t uno = 1;
            [[maybe_unused]] const auto escrito = ::write(timbre.get(), &uno, sizeof uno);
        } else {
            libre.notify_one();
        }
    }

private:
    // True when the bell rang (and was silenced), false when the stop came.
    bool esperarTimbre(const AvisoDeParada& parada) {
        pollfd listos[] = {{parada.descriptor(), POLLIN, 0}, {timbre.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(listos, 2, -1) < 0 && errno != EINTR) return !parada.llegada();
            if (listos[0].revents != 0) {
                parada.anotar();
                return false;
            }
            if (listos[1].revents != 0) {
                std::uint64_t cuenta = 0;
                [[maybe_unused]] const auto leido = ::read(timbre.get(), &cuenta, sizeof cuenta);
                return true;
            }
        }
    }

    Mutex lock;
    std::condition_variable libre;  // a session may take the turn
    bool ocupada GUARDED_BY(lock) = false;
    int atentos GUARDED_BY(lock) = 0;
    const Fd timbre = nuevoTimbre();  // an eventfd: readable once the turn is let go
};

// Made on the first line, after start-up has given the standard
// descriptors their places; never destroyed: threads may still print
// while the process exits.
TurnosDeConsola& turnos() {
    static TurnosDeConsola& unicos = *new TurnosDeConsola;
    return unicos;
}

// Held while a line is written; a writer is never left holding the turn.
class TurnoDeConsola {
public:
    TurnoDeConsola() { turnos().tomar(); }
    TurnoDeConsola(const TurnoDeConsola&) = delete;
    TurnoDeConsola& operator=(const TurnoDeConsola&) = delete;
    ~TurnoDeConsola() { turnos().dejar(); }
};

// A console that fails (a pipe nobody reads any more, a full disk) loses
// every line, and the lines may be the board's only witness: said once on
// standard error, which may still reach someone. Called holding the turn.
void consolaFallida(int error) noexcept {
    static std::atomic<bool> dicho{false};
    if (dicho.exchange(true)) return;
    char causa[128];
    const char* texto = ::strerror_r(error, causa, sizeof causa);  // GNU: may not use the buffer
    writeParts(STDERR_FILENO, {"pizarra: warning: the console (standard output) cannot be written: ", texto,
                               "; its lines are lost\n"});
}

void writeConsoleLine(int fd, std::string_view text, std::string_view more = {}) {
    const TurnoDeConsola turno;
    if (!writeParts(fd, {text, more, "\n"}) && fd == STDOUT_FILENO) consolaFallida(errno);
}

// Until the console has room for a short line, or the stop comes.
bool roomOrStop(const AvisoDeParada& parada) {
    pollfd ready[] = {{STDOUT_FILENO, POLLOUT, 0}, {parada.descriptor(), POLLIN, 0}};
    for (;;) {
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // the write will say what is wrong
        }
        if (ready[1].revents != 0) {
            parada.anotar();
            return false;
        }
        if (ready[0].revents != 0) return true;
    }
}

}  // namespace

void consola(std::string_view text) { writeConsoleLine(STDOUT_FILENO, text); }

void consola(std::string_view text, std::string_view more) noexcept {
    try {
        writeConsoleLine(STDOUT_FILENO, text, more);
    } catch (...) {  // a mutex that cannot be locked: nothing is written
    }
}

void consolaError(std::string_view text) { writeConsoleLine(STDERR_FILENO, text); }

bool consolaAtenta(std::string_view text, const AvisoDeParada& parada) {
    if (!turnos().tomarAtento(parada)) return false;
    bool escrita = roomOrStop(parada);
    if (escrita && !writeParts(STDOUT_FILENO, {text, "\n"})) {
        consolaFallida(errno);
        escrita = false;
    }
    turnos().dejar();
    return escrita || !parada.llegada();
}
