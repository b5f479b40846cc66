// What the relay shares with the sessions and the follower.
#pragma once

#include "relay/Esperas.h"
#include "relay/Novedades.h"
#include "relay/Recientes.h"

class Ultima;

// A slot that fills is posted at once to `recientes`, where every busy
// session reads it at the end of its pause; the relay is told in
// `novedades` only when sessions listed in `esperas` sleep until something
// is posted, and wakes them.
struct Reparto {
    Novedades novedades;
    Recientes recientes;
    Esperas esperas;

    // The offering thread: takes the slot's figure and posts it. Costs the
    // same whatever the number of sessions.
    void publicar(Ultima& ranura);
};
