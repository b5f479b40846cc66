#include "relay/Controlador.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "common/Reloj.h"
#include "process/Consola.h"
#include "relay/Ultima.h"

// A post is one store in `recientes`, whatever the number of sessions:
// each busy session reads it there at the end of its pause. Only the
// sessions asleep until something is posted are woken, once.
bool Controlador::pasada() {
    reparto.novedades.tomar(ranuras);
    if (ranuras.empty()) return false;
    for (Ultima* ranura : ranuras) {
        cambios = ranura->leerCambios();
        reparto.recientes.mandarCambios(cambios, ranura);
    }
    reparto.esperas.despertar(Reloj::now());
    return true;
}

// While figures keep coming, a short rest between passes lets several
// arrive per pass instead of a wake-up per figure. Each slot keeps its
// newest figure meanwhile, and clients look for news only every 500 ms.
void Controlador::descansar() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

void Controlador::run() {
    try {
        for (;;) {
            // Read before the pass: a slot that fills during it changes the
            // count, and the wait returns at once.
            const std::uint32_t vistas = reparto.novedades.vistas();
            if (pasada())
                descansar();
            else
                reparto.novedades.esperar(vistas);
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
