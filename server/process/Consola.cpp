#include "process/Consola.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <semaphore>

#include <unistd.h>

#include "common/Fd.h"
#include "common/Locks.h"

namespace {

// Who writes to the console, one at a time and in the order they asked: a
// writer waits for the lines asked before its own and no more, so that
// sessions printing without pause never keep the accept loop's line waiting
// behind a stream of theirs. The one who lets go hands the turn to the
// first in line.
class TurnosDeConsola {
public:
    // Throws std::bad_alloc when there is no room in the line.
    void tomar() {
        std::binary_semaphore& mio = propio();
        {
            const Guard guard(lock);
            if (!ocupada) {
                ocupada = true;
                return;
            }
            cola.push_back(&mio);
        }
        mio.acquire();
    }

    void dejar() noexcept {
        std::binary_semaphore* siguiente = nullptr;
        {
            const Guard guard(lock);
            if (cola.empty()) {
                ocupada = false;
                return;
            }
            siguiente = cola.front();
            cola.pop_front();
        }
        siguiente->release();  // its thread waits for it, so it lives
    }

private:
    // What a thread waits on while it is in line.
    static std::binary_semaphore& propio() {
        thread_local std::binary_semaphore enCola{0};
        return enCola;
    }

    Mutex lock;
    bool ocupada GUARDED_BY(lock) = false;
    std::deque<std::binary_semaphore*> cola GUARDED_BY(lock);  // who waits, first in line first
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

}  // namespace

void consola(std::string_view text) { writeConsoleLine(STDOUT_FILENO, text); }

void consola(std::string_view text, std::string_view more) noexcept {
    try {
        writeConsoleLine(STDOUT_FILENO, text, more);
    } catch (...) {  // no room to wait in line: nothing is written
    }
}

void consolaError(std::string_view text) { writeConsoleLine(STDERR_FILENO, text); }
