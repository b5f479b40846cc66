// The figures the relay has posted, as every busy session reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "board/Figura.h"
#include "common/Locks.h"
#include "common/Reloj.h"

class Ultima;

// What a session needs to find the newest figure from another sender when
// its pause ends: the newest figure posted and, since its own sender must
// not get it, the newest of those from any other sender. Each post is
// numbered; a session keeps the number it has looked at, so that it is
// given only what was posted after it became busy and after its last look,
// and nothing twice. Posting costs the same whatever the number of
// sessions: nobody's mailbox is filled.
class Recientes {
public:
    struct Reciente {
        Figura figura;
        const Ultima* remitente = nullptr;  // the slot it came from
        std::uint64_t numero = 0;           // of its post, from 1
    };

    // The relay's thread: posts `figura`, taken from `remitente`. An older
    // figure than the newest one (by the board's order) is kept only as
    // the newest from another sender, or not at all.
    void mandarCambios(Figura figura, const Ultima* remitente) EXCLUDES(lock);

    // The number of the last post.
    std::uint64_t numero() const noexcept { return posts.load(); }
    // The newest figure posted after `visto` whose sender is not `propia`;
    // sets `visto` to the last post's number.
    std::optional<Reciente> tomar(const Ultima* propia, std::uint64_t& visto) const EXCLUDES(lock);

private:
    mutable Mutex lock;
    Reciente primera GUARDED_BY(lock);  // the newest posted
    Reciente segunda GUARDED_BY(lock);  // the newest from another sender than primera's
    // Written under the lock, read alone by sessions that only want to know
    // whether anything was posted since they looked.
    std::atomic<std::uint64_t> posts{0};
};
