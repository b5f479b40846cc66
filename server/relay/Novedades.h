// How the relay learns that there is something to relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/Locks.h"

class Ultima;

// The slots that have filled since the relay last looked: the relay takes
// them in one go and looks at those alone, so that a figure costs it the
// same whatever the number of sessions. It sleeps on the count while nobody
// offers anything, and each slot that fills wakes it.
class Novedades {
public:
    // A slot has filled (it is listed once until the relay takes it).
    void anunciar(Ultima& ranura) EXCLUDES(lock);
    std::uint32_t vistas() const noexcept { return cuenta.load(); }
    // Returns once the count is no longer `vistas`.
    void esperar(std::uint32_t vistas) const noexcept { cuenta.wait(vistas); }
    // The relay's thread: the slots listed since the last call, in the
    // order they filled, into `ranuras` (emptied first).
    void tomar(std::vector<Ultima*>& ranuras) EXCLUDES(lock);

private:
    // Raised by every offering thread, waited on by the relay's.
    std::atomic<std::uint32_t> cuenta{0};
    Mutex lock;
    std::vector<Ultima*> llenas GUARDED_BY(lock);
};
