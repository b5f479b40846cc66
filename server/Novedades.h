// How the relay learns that there is something to relay.
#pragma once

#include <atomic>
#include <cstdint>

// Counts the figures the workers offer: the relay sleeps on the count while
// nobody sends anything, and each offer wakes it.
class Novedades {
public:
    // A worker has offered a figure.
    static void anunciar() noexcept {
        cuenta.fetch_add(1);
        cuenta.notify_one();
    }
    static std::uint32_t vistas() noexcept { return cuenta.load(); }
    // Returns once the count is no longer `vistas`.
    static void esperar(std::uint32_t vistas) noexcept { cuenta.wait(vistas); }

private:
    // Raised by every worker's thread, waited on by the relay's.
    static inline std::atomic<std::uint32_t> cuenta{0};
};
