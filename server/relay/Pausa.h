// The rhythm of a session's pauses.
#pragma once

#include <atomic>
#include <chrono>

#include "common/Clock.h"

// A pause ends `periodo` after the client's last input or the last
// delivery, and, while the client stays silent, every `periodo` after that.
// Its session restarts it; the relay's thread reads it, to raise first the
// mailboxes whose pauses end first.
class Pausa {
public:
    explicit Pausa(Clock::duration periodo) : periodo(periodo) {}

    // Only the session's thread.
    void reiniciar(Clock::time_point desde) {
        inicio.store(desde.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Outside the figure loop nothing is delivered at a pause end.
    void suspender() { inicio.store(nunca, std::memory_order_relaxed); }

    // The end of the first pause that ends at or after `instante`; the far
    // future while the pause is suspended.
    Clock::time_point finTras(Clock::time_point instante) const {
        const Clock::rep desde = inicio.load(std::memory_order_relaxed);
        if (desde == nunca) return Clock::time_point::max();
        const Clock::time_point primera = Clock::time_point(Clock::duration(desde)) + periodo;
        if (primera >= instante) return primera;
        const auto pendientes = (instante - primera + periodo - Clock::duration(1)) / periodo;
        return primera + pendientes * periodo;
    }

private:
    static constexpr Clock::rep nunca = Clock::duration::max().count();
    const Clock::duration periodo;
    // Relaxed: the relay's thread only orders its waking by it; a stale
    // value only puts one mailbox out of that order.
    std::atomic<Clock::rep> inicio{nunca};
};
