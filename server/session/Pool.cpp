/*
 * Makes a fixed set of workers, each on its own thread from the start, and gives a connection to
 * the lowest-numbered idle one.
 */
#include "session/Pool.h"

#include <utility>

#include "common/Proceso.h"

Pool::Pool(Pizarra& pizarra, Parada& parada, Reparto& reparto) : pizarra(pizarra), parada(parada), reparto(reparto) {
    exigirDescriptores(descriptoresMinimos, "the workers' mailboxes and a few sessions");
    hilos.reserve(NUM_ESCLAVOS);
}

void Pool::arrancar() {
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(pizarra, parada, reparto));
        hilos.back()->start();
    }
}

void Pool::repartir(Fd conexion) const {
    for (const auto& hilo : hilos) {
        if (!hilo->stillAlive()) {
            // Must come before go(), which publishes the socket to the worker's thread through
            // `life`.
            hilo->setSocket(std::move(conexion));
            hilo->go();
            return;
        }
    }
}
