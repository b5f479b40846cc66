// What all workers share about the board file: its lock, the numbering of
// its appends, its known end, and the turns of the figures being stored.
// The workers open the file through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "Fd.h"

class Pizarra {
public:
    // The one Pizarra of the board at `fich`, made on first use and kept
    // for the life of the process.
    static Pizarra& de(const std::string& fich);

    explicit Pizarra(std::string fich) : fich(std::move(fich)) {}
    Pizarra(const Pizarra&) = delete;
    Pizarra& operator=(const Pizarra&) = delete;

    // At start-up: creates an empty board where nothing is, and leaves an
    // existing regular file as it is. Throws IOError for anything else at
    // the path, or when the file cannot be created.
    void asegurar() const;

    // What a replay is to send: the board as it stood when it was opened.
    struct Instantanea {
        std::uint64_t bytes;     // the file's size then
        std::uint64_t anotadas;  // appends it holds
    };
    // Opens the board for a replay into `fichIn`. Throws IOError, also when
    // the path is not a regular file any more.
    Instantanea abrirParaLeer(Fd& fichIn);
    // Appends the figures, each with its LF, as whole lines in one write,
    // opening the board into `fichOut` for it and closing it after. Returns
    // the number of the last append. Throws IOError; then nothing of them
    // is in the file.
    std::uint64_t anotar(Fd& fichOut, std::string_view figuras, std::uint64_t cuantas = 1);

    // Held by a session from before it prints a figure until the figure is
    // stored, so that a stop can wait for every figure already printed.
    class Turno {
    public:
        explicit Turno(Pizarra& pizarra) : pizarra(pizarra) {}
        Turno(const Turno&) = delete;
        Turno& operator=(const Turno&) = delete;
        ~Turno() { pizarra.terminarTurno(); }

    private:
        Pizarra& pizarra;
    };
    // Once the board is closed, it never returns: the session waits there
    // for the end of the process.
    Turno turno();
    // Gives no more turns and waits, until `plazo` at most, for the ones
    // out to end: false when some had not. A session stalled on the console
    // holds its turn until then.
    bool cerrar(std::chrono::steady_clock::time_point plazo);

private:
    Fd abrir(int flags) const;
    std::uint64_t escribirAlFinal(int fd, std::string_view figuras, std::uint64_t cuantas);
    bool empiezaLinea(int fd, off_t size, std::string_view figuras) const;
    void terminarTurno();

    const std::string fich;
    // Taken by every worker's thread for an append or a replay's snapshot:
    // a few system calls, never a wait on a client; only another program
    // holding the board's advisory lock can make it wait longer.
    std::mutex lock;
    std::uint64_t lineasGuardadas = 0;  // guarded by lock
    // The size after our last append, so that the next one need not read
    // the last byte back when nobody else has written since. Guarded by
    // lock.
    off_t finConocido = -1;

    // Turns: taken by every worker's thread, closed by the accept loop's.
    std::mutex turnos;
    std::condition_variable sinTurnos;  // the last turn out has ended
    int turnosFuera = 0;                // guarded by turnos
    bool cerrada = false;               // guarded by turnos
};
