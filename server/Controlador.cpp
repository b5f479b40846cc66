/*
 * Scans the workers over and over, copies a newly offered figure to the other live workers, and
 * sleeps when a whole scan finds none.
 */
#include "Controlador.h"

#include <cstdlib>
#include <string>

Controlador::Controlador(std::span<const std::unique_ptr<Monohilo>> hilos)
    : hilos(hilos), NUM_ESCLAVOS(static_cast<std::int32_t>(hilos.size())) {}

bool Controlador::pasada() {
    bool encontrada = false;
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        if (!hilos[i]->tieneCambios()) continue;
        encontrada = true;
        cambios = hilos[i]->leerCambios();
        // With three workers, a figure from worker 1 goes to 0 and 2, if alive.
        for (std::int32_t j = 0; j < NUM_ESCLAVOS; ++j)
            if (j != i && hilos[j]->stillAlive()) hilos[j]->mandarCambios(cambios);
    }
    return encontrada;
}

void Controlador::run() {
    try {
        for (;;) {
            // Read before the scan: a figure stored during it changes the
            // count, and the wait returns at once.
            const std::uint32_t vistas = Monohilo::novedades();
            if (!pasada()) Monohilo::esperarNovedades(vistas);
        }
    } catch (const IOError& error) {
        consola("ERROR CRITICO.");
        consola("El contralador se ha interrumpido.");
        consola(std::string("SE DETIENE EL SERVIDOR\r\n") + error.what());
        // Ends at once, without running destructors or atexit handlers while workers may still be
        // running.
        std::_Exit(1);
    }
}
