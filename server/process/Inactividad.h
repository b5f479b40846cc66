// The idle stop: the sessions counted and, after a while with none, the
// server stopped as a stop signal stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>

#include "common/Thread.h"
#include "common/Locks.h"
#include "common/Clock.h"
#include "process/Parada.h"

// A session counts from the moment the accept loop goes to take its
// connection until the session ends, so that the idle stop, which closes
// the door before it begins, never comes between a connection taken and its
// session: a connection that comes once the door is closed stays queued on
// the listening socket for whoever listens next (under socket activation,
// the next start of the server).
class Inactividad : public Thread {
public:
    // Without `periodo` the sessions are counted and nothing more: the
    // watch's thread is not started then.
    Inactividad(Parada& parada, std::optional<std::chrono::seconds> periodo);

    bool vigila() const { return periodo.has_value(); }

    // The accept loop, before it takes a connection: a session is counted
    // until salir(). Once the idle stop has begun, it never returns.
    void entrar();
    // A session's end, or a take that brought none.
    void salir();

protected:
    // The watch, from the moment the server listens: `periodo` with no
    // session, then the door closed, the console told, and the stop asked.
    void run() override;

private:
    void esperarInactividad();

    Parada& parada;
    const std::optional<std::chrono::seconds> periodo;
    // Taken by the accept loop, at every session's end, and by the watch.
    Mutex lock;
    std::condition_variable cambio;  // no session is left
    int sesiones GUARDED_BY(lock) = 0;
    Clock::time_point desde GUARDED_BY(lock);  // since when there has been none
    bool cerrada GUARDED_BY(lock) = false;     // the idle stop has begun
};
