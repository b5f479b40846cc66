// What the relay shares with the sessions and the follower.
#pragma once

#include "relay/Esperas.h"
#include "relay/Novedades.h"
#include "relay/Recientes.h"

// Slots fill and are announced in `novedades`; the relay posts what it
// takes from them to `recientes` and wakes the sessions listed in
// `esperas`.
struct Reparto {
    Novedades novedades;
    Recientes recientes;
    Esperas esperas;
};
