// The sessions asleep until something is posted.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "common/Locks.h"
#include "common/Reloj.h"

class Buzon;
class Pausa;

// A session that found nothing new at the end of a pause puts its mailbox
// here and sleeps; the relay wakes those listed after its next post, once
// each. A session that keeps receiving never needs to be woken, so the
// relay's work is in proportion to the sessions it wakes, not to the pool.
class Esperas {
public:
    // The session's thread; a mailbox already listed is not listed twice.
    void apuntar(Buzon& buzon, const Pausa& pausa) EXCLUDES(lock);
    // Whether any session is listed; a poster looks before it tells the
    // relay.
    bool hayApuntados() const noexcept { return cuantos.load() > 0; }
    // The relay's thread, after posting at `tomada`: raises every listed
    // mailbox, those whose pauses end first first, and empties the list.
    void despertar(Reloj::time_point tomada) EXCLUDES(lock);

private:
    struct Esperando {
        Buzon* buzon;
        const Pausa* pausa;
        Reloj::time_point entrega;  // only while waking
    };
    Mutex lock;
    std::vector<Esperando> apuntados GUARDED_BY(lock);
    // Its size, changed under the lock, read alone by posting threads.
    std::atomic<std::size_t> cuantos{0};
    std::vector<Esperando> despiertos;  // only the relay's thread, kept between posts
};
