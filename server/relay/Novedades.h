// How the relay learns that there are sessions to wake.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/Locks.h"
#include "common/Reloj.h"

// Told of each post made while sessions sleep until something is posted:
// the relay sleeps on the count meanwhile, and each post wakes it.
class Novedades {
public:
    // Something was posted at `tomada`.
    void anunciar(Reloj::time_point tomada) EXCLUDES(lock);
    std::uint32_t vistas() const noexcept { return cuenta.load(); }
    // Returns once the count is no longer `vistas`.
    void esperar(std::uint32_t vistas) const noexcept { cuenta.wait(vistas); }
    // The relay's thread: when the first post since the last call came;
    // none when nothing was posted.
    std::optional<Reloj::time_point> tomar() EXCLUDES(lock);

private:
    // Raised by every posting thread, waited on by the relay's.
    std::atomic<std::uint32_t> cuenta{0};
    Mutex lock;
    std::optional<Reloj::time_point> primera GUARDED_BY(lock);
};
