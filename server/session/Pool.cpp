#include "session/Pool.h"

#include <utility>

#include "common/Proceso.h"

Pool::Pool(Pizarra& pizarra, Parada& parada, Novedades& novedades)
    : pizarra(pizarra), parada(parada), novedades(novedades) {
    exigirDescriptores(descriptoresMinimos, "the workers' mailboxes and a few sessions");
    hilos.reserve(NUM_ESCLAVOS);
}

void Pool::arrancar() {
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(pizarra, parada, novedades));
        hilos.back()->start();
    }
}

void Pool::repartir(Fd conexion) const {
    for (const auto& hilo : hilos) {
        if (!hilo->stillAlive()) {
            hilo->setSocket(std::move(conexion));
            hilo->go();
            return;
        }
    }
}
