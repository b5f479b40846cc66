#include "relay/Controlador.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "process/Consola.h"
#include "common/IOError.h"

Controlador::Controlador(std::span<const std::unique_ptr<Monohilo>> hilos, Novedades& novedades, Ajenas* ajenas)
    : hilos(hilos), NUM_ESCLAVOS(static_cast<std::int32_t>(hilos.size())), novedades(novedades), ajenas(ajenas) {}

bool Controlador::pasada() {
    bool encontrada = false;
    if (ajenas != nullptr && ajenas->tieneCambios()) {
        encontrada = true;
        cambios = ajenas->leerCambios();
        mandarATodos(deFuera, Reloj::now());
    }
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        if (!hilos[i]->tieneCambios()) continue;
        encontrada = true;
        cambios = hilos[i]->leerCambios();
        mandarATodos(i, Reloj::now());
    }
    return encontrada;
}

// Every busy worker but the sender gets the figure, those whose clients'
// pauses end first first: filling a thousand mailboxes takes some
// milliseconds, and a mailbox filled after its pause has ended would be
// delivered late.
void Controlador::mandarATodos(std::int32_t origen, Reloj::time_point tomada) {
    destinos.clear();
    for (std::int32_t j = 0; j < NUM_ESCLAVOS; ++j)
        if (j != origen && hilos[j]->stillAlive()) destinos.push_back({hilos[j]->entregaTras(tomada), j});
    std::stable_sort(destinos.begin(), destinos.end(),
                     [](const Destino& a, const Destino& b) { return a.entrega < b.entrega; });
    for (const Destino& destino : destinos) hilos[destino.hilo]->mandarCambios(cambios, tomada);
}

// While figures keep coming, a short rest between scans lets several
// arrive per scan instead of one scan of the whole pool per figure. Each
// slot keeps its newest figure meanwhile, and clients look at their
// mailboxes only every 500 ms.
void Controlador::descansar() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

void Controlador::run() {
    try {
        for (;;) {
            // Read before the scan: a figure offered during it changes the
            // count, and the wait returns at once.
            const std::uint32_t vistas = novedades.vistas();
            if (pasada())
                descansar();
            else
                novedades.esperar(vistas);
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
