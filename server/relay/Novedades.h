// How the relay learns that there is something to relay.
#pragma once

#include <atomic>
#include <cstdint>

// Counts the figures the workers offer: the relay sleeps on the count while
// nobody sends anything, and each offer wakes it.
class Novedades {
public:
    // A worker has offered a figure.
    void anunciar() noexcept {
        cuenta.fetch_add(1);
        cuenta.notify_one();
    }
    std::uint32_t vistas() const noexcept { return cuenta.load(); }
    // Returns once the count is no longer `vistas`.
    void esperar(std::uint32_t vistas) const noexcept { cuenta.wait(vistas); }

private:
    // Raised by every worker's thread, waited on by the relay's.
    std::atomic<std::uint32_t> cuenta{0};
};
