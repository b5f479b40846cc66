/*
 * Alternates waking passes with waits on the room until an exception ends the whole process.
 */
#include "relay/Controlador.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "process/Consola.h"

void Controlador::run() {
    try {
        // Waits only after a pass that found nothing; a successful pass is followed at once by
        // another.
        for (;;)
            if (!pasada()) sala.esperar();
    } catch (const std::exception& error) {
        detenerServidor(error.what());
    } catch (...) {
        detenerServidor("unknown exception");
    }
}

// Without the relay no sleeping session would be woken: the server stops.
void Controlador::detenerServidor(std::string_view descripcion) {
    consola("ERROR CRITICO.");
    consola("El contralador se ha interrumpido.");
    consola(std::string("SE DETIENE EL SERVIDOR\r\n").append(descripcion));
    // Skips static destructors and atexit handlers, which other threads still running could
    // collide with.
    std::_Exit(1);
}
