#include "relay/Ultima.h"

#include <utility>

#include "relay/Novedades.h"

void Ultima::ofrecer(Figura figura) {
    bool llena = false;
    {
        const Guard guard(lock);
        stringCambios = std::move(figura);
        llena = cambios.exchange(true);
    }
    if (!llena) novedades.anunciar(*this);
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
