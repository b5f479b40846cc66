// The newest figure someone offers to the relay, and its order.
#pragma once

#include <atomic>

#include "board/Figura.h"
#include "common/Locks.h"

class Novedades;

// One slot, not a queue: a figure offered takes the place of one the relay
// has not taken yet, and the relay takes only the newest. Each worker has
// one for its client's figures, and the follower of a board in Redis one
// for the other servers' figures. The slot itself names the sender: the
// relay never posts a figure back to the session whose slot it came from.
class Ultima {
public:
    explicit Ultima(Novedades& novedades) : novedades(novedades) {}
    Ultima(const Ultima&) = delete;
    Ultima& operator=(const Ultima&) = delete;

    // The offering thread: the relay is told once, when the slot fills.
    void ofrecer(Figura figura) EXCLUDES(lock);
    // The relay's thread: clears `cambios` and returns the figure, which
    // stays in the slot until the next offer or vaciar().
    bool tieneCambios() const { return cambios.load(); }
    Figura leerCambios() EXCLUDES(lock);
    // Returns once the relay has taken what was offered.
    void esperarTomada() const { cambios.wait(true); }
    void vaciar() EXCLUDES(lock);

private:
    Novedades& novedades;
    // Raised by the offering thread, cleared by the relay, which wakes a
    // thread waiting in esperarTomada().
    std::atomic<bool> cambios{false};
    Mutex lock;  // pairs stringCambios with cambios
    Figura stringCambios GUARDED_BY(lock);
};
