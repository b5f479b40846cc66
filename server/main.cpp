// pizarra: a shared drawing board over TCP.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "relay/Ajenas.h"
#include "process/Activacion.h"
#include "process/Configuracion.h"
#include "process/Consola.h"
#include "relay/Controlador.h"
#include "process/Escucha.h"
#include "common/Fd.h"
#include "common/Thread.h"
#include "common/IOError.h"
#include "process/Inactividad.h"
#include "process/Notificacion.h"
#include "relay/Sala.h"
#include "process/Parada.h"
#include "board/Pizarra.h"
#include "board/PizarraFichero.h"
#include "redis/PizarraElegida.h"
#include "redis/AvisosCentinela.h"
#include "redis/PizarraRedis.h"
#include "session/Pool.h"
#include "common/Process.h"
#include "redis/Seguidor.h"

namespace {

// The board the argument names: a file, or a stream in Redis with its
// follower, which brings to `ajenas` what other servers append and is
// started with the relay (behind Sentinel, with the listener of failovers).
// Throws IOError when the board cannot be served, std::invalid_argument for
// a Redis URL that is not a usable one.
struct Tablero {
    std::unique_ptr<Pizarra> pizarra;
    std::unique_ptr<Thread> seguidor;  // only for a board in Redis
    std::unique_ptr<Thread> avisos;    // only for a board behind Sentinel
};
Tablero crearPizarra(const std::string& argumento, Ajenas& ajenas) {
    PizarraElegida elegida = elegirPizarra(argumento);
    if (auto* fichero = std::get_if<std::unique_ptr<PizarraFichero>>(&elegida)) {
        if (const std::optional<std::string> aviso = (*fichero)->reparar()) consola(*aviso);
        if (const std::optional<std::string> aviso = (*fichero)->comprobarAnotaciones()) consola(*aviso);
        return {std::move(*fichero), nullptr, nullptr};
    }
    auto& pizarra = std::get<std::unique_ptr<PizarraRedis>>(elegida);
    if (const std::optional<std::string>& aviso = pizarra->aviso()) consola(*aviso);
    auto seguidor = std::make_unique<Seguidor>(*pizarra, ajenas);
    std::unique_ptr<Thread> avisos;
    if (pizarra->primario().centinela()) avisos = std::make_unique<AvisosCentinela>(pizarra->primario());
    return {std::move(pizarra), std::move(seguidor), std::move(avisos)};
}

[[noreturn]] void aceptar(Escucha& escucha, const Pool& pool) {
    for (;;) {
        consola("Esperando peticion...");
        Fd conexion = escucha.esperarPeticion();
        consola("Peticion aceptada");
        try {
            pool.repartir(std::move(conexion));
        } catch (const std::exception& error) {  // ends only this connection
            consola(std::string("Error con la peticion.\r\n") + error.what());
        }
    }
}

// What the threads share is made here and handed to them. It lives as long
// as the process, on purpose, and is never freed, not even when start-up
// fails half way, since the threads already started use it.
[[noreturn]] void arrancar(Configuracion config, Activacion& activacion, Parada& parada) {
    if (!config.uso.empty()) {
        consola(config.uso);
        config.fich = crearPizarraNueva();
    }
    Sala& sala = *new Sala;
    Ajenas& ajenas = *new Ajenas(sala);
    Tablero tablero = crearPizarra(config.fich, ajenas);
    Pizarra& pizarra = *tablero.pizarra.release();
    consola("Puerto: " + std::to_string(config.puerto));
    consola("Pizarra: " + pizarra.nombre());
    Inactividad& inactividad = *new Inactividad(parada, config.inactividad);
    Pool& pool = *new Pool(pizarra, parada, sala, inactividad);
    pool.arrancar();
    consola("Los " + std::to_string(Pool::NUM_ESCLAVOS) + " hilos estan preparados");
    if (tablero.seguidor) tablero.seguidor.release()->start();
    if (tablero.avisos) tablero.avisos.release()->start();
    (new Controlador(sala))->start();
    Escucha escucha(config.puerto, activacion, inactividad);
    if (inactividad.vigila()) inactividad.start();  // idle from the moment it listens
    avisarSistema("READY=1");                       // a service is started once it listens
    aceptar(escucha, pool);
}

void avisarDelLimite(std::int64_t limite) {
    if (limite < Pool::descriptoresNecesarios)
        consolaError("pizarra: warning: the descriptor limit " + std::to_string(limite) + " is below " +
                     std::to_string(Pool::descriptoresNecesarios) + ": not every session of a full pool can run");
}

}  // namespace

// The stop's thread runs from right after the signals are blocked and the
// command line is read: a stop that comes during start-up, however long the
// console stalls it, is as orderly as one that comes later. What systemd
// passed is taken before that first thread, since it changes the
// environment.
int main(int argc, char** argv) {
    openStandardDescriptors();
    ignoreFailureSignals();
    if (const std::optional<std::string> texto = ayudaOVersion(argc, argv)) {
        consola(*texto);
        return EXIT_SUCCESS;
    }
    Parada::bloquearSenales();
    try {
        Activacion activacion = Activacion::recibir();
        Configuracion config = configurar(argc, argv);
        // Before the first thread: the descriptor table grows without waiting for the kernel.
        const std::int64_t limite = raiseDescriptorLimit(Pool::descriptoresNecesarios);
        // Never freed, like everything the threads share; the idle stop asks for it from inside.
        Parada& parada = *new Parada(config.inactividad.has_value());
        parada.start();
        avisarDelLimite(limite);
        arrancar(std::move(config), activacion, parada);
    } catch (const IOError& error) {
        consola(std::string("Error en la ejecucion.\r\n") + error.what());
    } catch (const std::exception& error) {
        consolaError(std::string("pizarra: ") + error.what());
    }
    // Nothing stops the worker and relay threads: end the process without
    // running destructors under them.
    std::_Exit(EXIT_FAILURE);
}
