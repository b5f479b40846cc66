// pizarra: a shared drawing board over TCP.
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/Ajenas.h"
#include "process/Configuracion.h"
#include "process/Consola.h"
#include "relay/Controlador.h"
#include "process/Escucha.h"
#include "common/Fd.h"
#include "session/Hilo.h"
#include "common/IOError.h"
#include "process/Notificacion.h"
#include "relay/Reparto.h"
#include "process/Parada.h"
#include "board/Pizarra.h"
#include "board/PizarraFichero.h"
#include "redis/AvisosCentinela.h"
#include "redis/PizarraRedis.h"
#include "session/Pool.h"
#include "common/Proceso.h"
#include "redis/RedisUrl.h"
#include "redis/Seguidor.h"

namespace {

// Every line start-up and the accept loop print: a stop that comes while
// the console is stalled is still seen.
void decir(Parada& parada, std::string_view linea) {
    if (!consolaAtenta(linea, parada.aviso())) parada.parar();
}

// The board the argument names: a file, or a stream in Redis with its
// follower, which brings to `ajenas` what other servers append and is
// started with the relay (behind Sentinel, with the listener of failovers).
// Throws IOError when the board cannot be served, std::invalid_argument for
// a Redis URL that is not a usable one.
struct Tablero {
    std::unique_ptr<Pizarra> pizarra;
    std::unique_ptr<Hilo> seguidor;  // only for a board in Redis
    std::unique_ptr<Hilo> avisos;    // only for a board behind Sentinel
};
Tablero crearPizarra(const std::string& argumento, Parada& parada, Ajenas& ajenas) {
    if (!looksLikeRedisUrl(argumento)) {
        auto fichero = std::make_unique<PizarraFichero>(argumento);
        if (const std::optional<std::string> aviso = fichero->reparar()) decir(parada, *aviso);
        if (const std::optional<std::string> aviso = fichero->comprobarAnotaciones()) decir(parada, *aviso);
        return {std::move(fichero), nullptr, nullptr};
    }
    auto pizarra = std::make_unique<PizarraRedis>(argumento, parseRedisUrl(argumento));
    if (const std::optional<std::string>& aviso = pizarra->aviso()) decir(parada, *aviso);
    auto seguidor = std::make_unique<Seguidor>(*pizarra, ajenas);
    std::unique_ptr<Hilo> avisos;
    if (pizarra->primario().centinela()) avisos = std::make_unique<AvisosCentinela>(pizarra->primario());
    return {std::move(pizarra), std::move(seguidor), std::move(avisos)};
}

// The accept loop is the thread that watches for a stop.
[[noreturn]] void aceptar(Escucha& escucha, const Pool& pool, Parada& parada) {
    for (;;) {
        decir(parada, "Esperando peticion...");
        std::optional<Fd> conexion = escucha.esperarPeticion();
        if (!conexion) parada.parar();
        decir(parada, "Peticion aceptada");
        try {
            pool.repartir(std::move(*conexion));
        } catch (const std::exception& error) {  // ends only this connection
            decir(parada, std::string("Error con la peticion.\r\n") + error.what());
        }
    }
}

// What the threads share is made here and handed to them. It lives as long
// as the process, on purpose, and is never freed, not even when start-up
// fails half way, since the threads already started use it.
[[noreturn]] void arrancar(int argc, char** argv, Parada& parada) {
    Configuracion config = configurar(argc, argv);
    if (!config.uso.empty()) {
        decir(parada, config.uso);
        config.fich = crearPizarraNueva();
    }
    Reparto& reparto = *new Reparto;
    Ajenas& ajenas = *new Ajenas(reparto);
    Tablero tablero = crearPizarra(config.fich, parada, ajenas);
    Pizarra& pizarra = *tablero.pizarra.release();
    decir(parada, "Puerto: " + std::to_string(config.puerto));
    decir(parada, "Pizarra: " + pizarra.nombre());
    Pool& pool = *new Pool(pizarra, parada, reparto);
    pool.arrancar();
    decir(parada, "Los " + std::to_string(Pool::NUM_ESCLAVOS) + " hilos estan preparados");
    if (tablero.seguidor) tablero.seguidor.release()->start();
    if (tablero.avisos) tablero.avisos.release()->start();
    (new Controlador(reparto))->start();
    Escucha escucha(config.puerto, parada);
    avisarSistema("READY=1");  // a service is started once it listens
    aceptar(escucha, pool, parada);
}

}  // namespace

int main(int argc, char** argv) {
    abrirDescriptoresEstandar();
    ignorarSenalesDeFallo();
    if (const std::optional<std::string> texto = ayudaOVersion(argc, argv)) {
        consola(*texto);
        return EXIT_SUCCESS;
    }
    Parada::bloquearSenales();
    if (const auto limite = subirLimiteDescriptores(Pool::descriptoresNecesarios);
        limite < Pool::descriptoresNecesarios)
        consolaError("pizarra: warning: the descriptor limit " + std::to_string(limite) + " is below " +
                     std::to_string(Pool::descriptoresNecesarios) + ": not every session of a full pool can run");
    Parada* parada = nullptr;
    try {
        parada = new Parada;  // never freed, like everything the threads share
        arrancar(argc, argv, *parada);
    } catch (const IOError& error) {
        const std::string informe = std::string("Error en la ejecucion.\r\n") + error.what();
        if (parada)
            decir(*parada, informe);
        else
            consola(informe);
    } catch (const std::exception& error) {
        consolaError(std::string("pizarra: ") + error.what());
    }
    // Nothing stops the worker and relay threads: end the process without
    // running destructors under them.
    std::_Exit(EXIT_FAILURE);
}
