// What a thread that must never miss a stop watches while it waits.
#pragma once

#include <atomic>

#include <poll.h>

// The stop's descriptor, readable once a stop signal has come, and whether
// one has been seen: a view of the stop for the rooms below it.
class AvisoDeParada {
public:
    AvisoDeParada(int descriptor, std::atomic<bool>& vista) noexcept : fd(descriptor), vista(&vista) {}

    int descriptor() const noexcept { return fd; }
    // Whether a waiter has already seen the stop.
    bool yaVista() const noexcept { return vista->load(); }
    // Whether a stop has come, looked at without waiting.
    bool llegada() const noexcept {
        if (vista->load()) return true;
        pollfd listo{fd, POLLIN, 0};
        if (::poll(&listo, 1, 0) <= 0) return false;
        anotar();
        return true;
    }
    // A waiter found the descriptor readable.
    void anotar() const noexcept { vista->store(true); }

private:
    int fd;
    std::atomic<bool>* vista;
};
