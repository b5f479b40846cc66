// Figures other servers appended to a board kept in Redis, on their way
// from the follower to the relay.
#pragma once

#include <atomic>

#include "board/Figura.h"
#include "common/Locks.h"
#include "relay/Novedades.h"

// One slot, like a worker's outgoing one: the relay takes the newest figure
// the follower offered since its last scan, and posts it to every busy
// worker. A file board's server has none.
class Ajenas {
public:
    explicit Ajenas(Novedades& novedades) : novedades(novedades) {}
    Ajenas(const Ajenas&) = delete;
    Ajenas& operator=(const Ajenas&) = delete;

    // The follower's thread: takes the place of one not taken yet, and
    // wakes the relay.
    void ofrecer(Figura figura) EXCLUDES(lock);
    // The relay's thread.
    bool tieneCambios() const { return cambios.load(); }
    Figura leerCambios() EXCLUDES(lock);

private:
    Novedades& novedades;
    // Raised by the follower, cleared by the relay.
    std::atomic<bool> cambios{false};
    Mutex lock;  // pairs stringCambios with cambios
    Figura stringCambios GUARDED_BY(lock);
};
