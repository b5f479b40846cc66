/*
 * Holds one figure at a time: an offer replaces one not yet taken, and reading empties the slot.
 */
#include "relay/Ajenas.h"

#include <utility>

void Ajenas::ofrecer(Figura figura) {
    {
        const Guard guard(lock);
        stringCambios = std::move(figura);
        cambios = true;
    }
    novedades.anunciar();
}

Figura Ajenas::leerCambios() {
    const Guard guard(lock);
    cambios = false;
    return std::move(stringCambios);
}
