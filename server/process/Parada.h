// The orderly stop: its signals, its thread, the figures it waits for, and
// the exit.
#pragma once

#include <chrono>
#include <condition_variable>

#include "common/Fd.h"
#include "common/Locks.h"
#include "common/Protocolo.h"
#include "common/Thread.h"

// SIGTERM, SIGINT and SIGHUP stop the server: no figure is taken any more,
// every figure already printed is stored, and the process exits with 0, or
// with 2 when that took longer than `espera` (a console that stopped taking
// its line, another program holding the board's lock). Connections close
// with the process. The stop has a thread of its own, which waits for the
// signal and runs the stop, so that no other thread ever watches for it:
// whatever start-up, the console or a session is doing, the stop comes.
class Parada : public Thread {
public:
    static constexpr auto espera = esperaDeParada;
    static constexpr int salidaConFigurasPendientes = 2;

    // Blocks the stop signals in the calling thread and in every thread
    // started after, so that they come only through the stop's descriptor.
    // First thing in main, before any thread starts.
    static void bloquearSenales() noexcept;

    // Throws IOError when the system refuses the descriptor. A stop that
    // came before start() is kept by the descriptor until the thread runs.
    // With `pedible`, pedir() may ask for the stop from inside the process.
    explicit Parada(bool pedible = false);

    // The stop asked from inside (the idle stop, on a Parada made
    // pedible): the stop's thread stops as it does for a signal.
    void pedir() noexcept;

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

protected:
    // The stop's thread: waits for a stop signal, then stops.
    void run() override;

private:
    void esperarSenal() const noexcept;
    // The stop itself; the service manager is told first.
    [[noreturn]] void parar();
    // Lets no more batches in and waits, until `espera` at most, for those
    // in: false when some were still in.
    bool cerrarElPaso();

    const Fd senal;   // a signalfd, readable once a stop signal has come; only the stop's thread waits on it
    const Fd pedido;  // an eventfd that pedir() makes readable, when pedible; only the stop's thread waits on it
    // Taken by every session's thread for a batch, and by the stop's.
    Mutex lock;
    std::condition_variable cambio;  // the last batch in has ended, or the stop began
    int pendientes GUARDED_BY(lock) = 0;
    bool cerrada GUARDED_BY(lock) = false;
};
