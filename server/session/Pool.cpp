#include "session/Pool.h"

#include <utility>

#include "common/Proceso.h"

Pool::Pool(Pizarra& pizarra, Parada& parada, Reparto& reparto, Inactividad& inactividad)
    : pizarra(pizarra), parada(parada), reparto(reparto), inactividad(inactividad) {
    exigirDescriptores(descriptoresMinimos, "the workers' mailboxes and a few sessions");
    hilos.reserve(NUM_ESCLAVOS);
}

void Pool::arrancar() {
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(pizarra, parada, reparto, inactividad));
        hilos.back()->start();
    }
}

void Pool::repartir(Fd conexion) const {
    for (const auto& hilo : hilos) {
        if (!hilo->stillAlive()) {
            try {
                hilo->setSocket(std::move(conexion));
                hilo->go();
            } catch (...) {  // no session began
                inactividad.salir();
                throw;
            }
            return;
        }
    }
    inactividad.salir();
}
