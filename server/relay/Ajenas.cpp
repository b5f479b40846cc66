/*
 * Each foreign entry overwrites the one before it, so the end of a complete reply posts just the
 * last.
 */
#include "relay/Ajenas.h"

#include <memory>
#include <utility>

std::string ultimaLinea(std::string figura) {
    const std::size_t fin = figura.find_last_of("\r\n");
    // With "a\r\nb", `fin` is 2 and "b" remains; text ending in a line break leaves an empty
    // string.
    if (fin != std::string::npos) figura.erase(0, fin + 1);
    return figura;
}

// Its pause never runs: the follower receives nothing.
Ajenas::Ajenas(Sala& sala) : sala(sala), puesto(Clock::duration::max()) {}

void Ajenas::entrada(Orden orden, std::string& figura, bool propia) {
    if (propia) return;
    ajena.swap(figura);
    ordenAjena = orden;
    hayAjena = true;
}

void Ajenas::leida(bool entera) {
    if (entera && hayAjena)
        sala.mandarCambios(
            puesto, std::make_shared<const FiguraGuardada>(FiguraGuardada{ultimaLinea(std::move(ajena)), ordenAjena}));
    // Cleared after an incomplete reply too, so its figure is dropped.
    hayAjena = false;
}
