// The rhythm of a session's pauses.
#pragma once

#include <atomic>
#include <chrono>

#include "common/Reloj.h"

// A pause ends `periodo` after the client's last input or the last
// delivery, and, while the client stays silent, every `periodo` after that.
// Its session restarts it; the relay's thread reads it, to raise first the
// mailboxes whose pauses end first.
class Pausa {
public:
    explicit Pausa(Reloj::duration periodo) : periodo(periodo) {}

    // Only the session's thread.
    void reiniciar(Reloj::time_point desde) {
        inicio.store(desde.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Outside the figure loop nothing is delivered at a pause end.
    void suspender() { inicio.store(nunca, std::memory_order_relaxed); }

    // The end of the first pause that ends at or after `instante`; the far
    // future while the pause is suspended.
    Reloj::time_point finTras(Reloj::time_point instante) const {
        const Reloj::rep desde = inicio.load(std::memory_order_relaxed);
        if (desde == nunca) return Reloj::time_point::max();
        const Reloj::time_point primera = Reloj::time_point(Reloj::duration(desde)) + periodo;
        if (primera >= instante) return primera;
        const auto pendientes = (instante - primera + periodo - Reloj::duration(1)) / periodo;
        return primera + pendientes * periodo;
    }

private:
    static constexpr Reloj::rep nunca = Reloj::duration::max().count();
    const Reloj::duration periodo;
    // Relaxed: the relay's thread only orders its waking by it; a stale
    // value only puts one mailbox out of that order.
    std::atomic<Reloj::rep> inicio{nunca};
};
