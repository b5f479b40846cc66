// The newest figure someone offers to the relay, and its order.
#pragma once

#include <atomic>

#include "board/Figura.h"
#include "common/Locks.h"

struct Reparto;

// One slot, not a queue: a figure offered takes the place of the one
// before, and is posted at once, on the offering thread, for every busy
// session. Each worker has one for its client's figures, and the follower
// of a board in Redis one for the other servers' figures. The slot itself
// names the sender: no session is given a figure from its own slot.
class Ultima {
public:
    explicit Ultima(Reparto& reparto) : reparto(reparto) {}
    Ultima(const Ultima&) = delete;
    Ultima& operator=(const Ultima&) = delete;

    // The offering thread: stores the figure and posts it.
    void ofrecer(Figura figura) EXCLUDES(lock);
    // Clears `cambios` and returns the figure, which stays in the slot
    // until the next offer or vaciar().
    bool tieneCambios() const { return cambios.load(); }
    Figura leerCambios() EXCLUDES(lock);
    // Returns once what was offered has been posted.
    void esperarTomada() const { cambios.wait(true); }
    void vaciar() EXCLUDES(lock);

private:
    Reparto& reparto;
    // Raised and cleared by the offering thread as it posts, which wakes a
    // thread waiting in esperarTomada().
    std::atomic<bool> cambios{false};
    Mutex lock;  // pairs stringCambios with cambios
    Figura stringCambios GUARDED_BY(lock);
};
