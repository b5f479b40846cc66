#include "relay/Controlador.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/Reloj.h"
#include "process/Consola.h"

// A post is one store in `recientes`, whatever the number of sessions:
// each busy session reads it there at the end of its pause, by itself for
// as long as it keeps receiving. Only the sessions asleep until something
// is posted are woken, once.
bool Controlador::pasada() {
    const std::optional<Reloj::time_point> tomada = reparto.novedades.tomar();
    if (!tomada) return false;
    reparto.esperas.despertar(*tomada);
    return true;
}

void Controlador::run() {
    try {
        for (;;) {
            // Read before the pass: a post during it changes the count, and
            // the wait returns at once.
            const std::uint32_t vistas = reparto.novedades.vistas();
            if (!pasada()) reparto.novedades.esperar(vistas);
        }
    } catch (const std::exception& error) {
        detenerServidor(error.what());
    } catch (...) {
        detenerServidor("unknown exception");
    }
}

// Without the relay no figure would reach anyone: the server stops.
void Controlador::detenerServidor(std::string_view descripcion) {
    consola("ERROR CRITICO.");
    consola("El contralador se ha interrumpido.");
    consola(std::string("SE DETIENE EL SERVIDOR\r\n").append(descripcion));
    std::_Exit(1);
}
