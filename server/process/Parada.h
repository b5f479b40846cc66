// The orderly stop: its signals, the figures it waits for, and the exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "process/AvisoDeParada.h"
#include "common/Fd.h"
#include "common/Locks.h"

// SIGTERM, SIGINT and SIGHUP stop the server: no figure is taken any more,
// every figure already printed is stored, and the process exits with 0, or
// with 2 when that took longer than `espera` (a console that stopped taking
// its line, another program holding the board's lock). Connections close
// with the process.
class Parada {
public:
    static constexpr auto espera = std::chrono::milliseconds(800);
    static constexpr int salidaConFigurasPendientes = 2;

    // Blocks the stop signals in the calling thread and in every thread
    // started after, so that they come only through the stop's descriptor.
    // First thing in main, before any thread starts.
    static void bloquearSenales() noexcept;

    // Throws IOError when the system refuses the descriptor.
    Parada();
    Parada(const Parada&) = delete;
    Parada& operator=(const Parada&) = delete;

    // For the threads that watch for a stop while they wait.
    AvisoDeParada aviso() noexcept { return {senal.get(), vista}; }

    // Held by a session from before it prints a batch until the batch is
    // stored. Once the stop has begun, none is given: the session waits
    // there for the end of the process.
    class Pendiente {
    public:
        explicit Pendiente(Parada& parada);
        Pendiente(const Pendiente&) = delete;
        Pendiente& operator=(const Pendiente&) = delete;
        ~Pendiente();

    private:
        Parada& parada;
    };

    // The stop itself, on the thread that saw it; the service manager is
    // told first.
    [[noreturn]] void parar();

private:
    // Lets no more batches in and waits, until `espera` at most, for those
    // in: false when some were still in.
    bool cerrarElPaso();

    const Fd senal;                  // a signalfd, readable once a stop signal has come
    std::atomic<bool> vista{false};  // set by whichever thread sees it first
    // Taken by every session's thread for a batch, and by the stop's.
    Mutex lock;
    std::condition_variable cambio;  // the last batch in has ended, or the stop began
    int pendientes GUARDED_BY(lock) = 0;
    bool cerrada GUARDED_BY(lock) = false;
};
