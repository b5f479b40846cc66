#include "session/Pool.h"

#include <utility>

#include "common/Proceso.h"

Pool::Pool(Pizarra& pizarra, Parada& parada, Reparto& reparto, Inactividad& inactividad)
    : pizarra(pizarra),
      parada(parada),
      reparto(reparto),
      inactividad(inactividad),
      ocupacion(NUM_ESCLAVOS, [this](std::size_t i) { return i < hilos.size() && hilos[i]->stillAlive(); }) {
    exigirDescriptores(descriptoresMinimos, "the workers' mailboxes and a few sessions");
    hilos.reserve(NUM_ESCLAVOS);
}

void Pool::arrancar() {
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(pizarra, parada, reparto, inactividad));
        hilos.back()->start();
    }
    ocupacion.start();
}

void Pool::repartir(Fd conexion) const {
    for (std::size_t i = 0; i < hilos.size(); ++i) {
        const auto& hilo = hilos[i];
        if (!hilo->stillAlive()) {
            try {
                ocupacion.tomar(i, direccionDe(conexion.get()));
                hilo->setSocket(std::move(conexion));
                hilo->go();
            } catch (...) {  // no session began
                inactividad.salir();
                throw;
            }
            return;
        }
    }
    ocupacion.rechazar();
    inactividad.salir();
}
