/*
 * Holds the last figure offered, which stays readable after being taken, until `vaciar`.
 */
#include "relay/Ultima.h"

#include <utility>

#include "relay/Reparto.h"

void Ultima::ofrecer(Figura figura) {
    {
        const Guard guard(lock);
        stringCambios = std::move(figura);
        cambios = true;
    }
    // Outside the lock, which `publicar` takes again through `leerCambios`.
    reparto.publicar(*this);
}

Figura Ultima::leerCambios() {
    Figura figura;
    {
        const Guard guard(lock);
        cambios = false;
        figura = stringCambios;
    }
    cambios.notify_all();
    return figura;
}

void Ultima::vaciar() {
    const Guard guard(lock);
    stringCambios.reset();
}
