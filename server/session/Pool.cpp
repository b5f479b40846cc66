#include "session/Pool.h"

#include <utility>

#include "common/Process.h"
#include "process/Escucha.h"

namespace {

// To be of any use: the mailboxes; the standard three, the stop signal's,
// the listening socket and the spare one; the accept loop's reserve for
// the sessions' board files; and a few sessions.
constexpr std::int64_t descriptoresMinimos = Pool::NUM_ESCLAVOS + 6 + Escucha::reserva + 26;

}  // namespace

Pool::Pool(Pizarra& pizarra, Parada& parada, Sala& sala, Inactividad& inactividad)
    : pizarra(pizarra),
      parada(parada),
      sala(sala),
      inactividad(inactividad),
      ocupacion(NUM_ESCLAVOS, [this](std::size_t i) { return i < hilos.size() && hilos[i]->stillAlive(); }) {
    requireDescriptors(descriptoresMinimos, "the workers' mailboxes and a few sessions");
    hilos.reserve(NUM_ESCLAVOS);
}

void Pool::arrancar() {
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(pizarra, parada, sala, inactividad));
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
