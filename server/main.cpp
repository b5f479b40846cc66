// pizarra: a shared drawing board over TCP.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Configuracion.h"
#include "Consola.h"
#include "Controlador.h"
#include "Escucha.h"
#include "Fd.h"
#include "IOError.h"
#include "Monohilo.h"
#include "Pizarra.h"
#include "Proceso.h"

namespace {

constexpr std::int32_t NUM_ESCLAVOS = 1000;
// Each worker keeps its mailbox's descriptor; each session adds its
// connection and, while it reads or appends to the board, one more.
constexpr std::int64_t descriptoresNecesarios = 3 * NUM_ESCLAVOS + 100;
// To be of any use: the mailboxes; the standard three, the stop signal's,
// the listening socket and the spare one; the accept loop's reserve for the
// sessions' board files; and a few sessions.
constexpr std::int64_t descriptoresMinimos = NUM_ESCLAVOS + 6 + Escucha::reserva + 26;
// An orderly stop waits this long at most for the figures being stored.
constexpr auto esperaDeParada = std::chrono::milliseconds(800);
constexpr int salidaConFigurasPendientes = 2;

using Pool = std::vector<std::unique_ptr<Monohilo>>;

// The pool and its threads live for the whole process, on purpose: it is
// never freed, not even when start-up fails half way, since the workers
// already started use it; the process ends with _Exit.
const Pool& crearHilos(const std::string& fich) {
    exigirDescriptores(descriptoresMinimos, "the workers' mailboxes and a few sessions");
    Pool& hilos = *new Pool;
    hilos.reserve(NUM_ESCLAVOS);
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(fich));
        hilos.back()->start();
    }
    return hilos;
}

// The first idle worker takes the connection; with all of them busy it is
// closed without a byte.
void repartir(const Pool& hilos, Fd conexion) {
    for (const auto& hilo : hilos) {
        if (!hilo->stillAlive()) {
            hilo->setSocket(std::move(conexion));
            hilo->go();
            return;
        }
    }
}

// No figure is taken any more; every figure already printed is stored
// before the process ends, unless the wait for one runs out (a console
// that stopped taking its line, another program holding the board's lock).
// Connections close with the process.
[[noreturn]] void parar(Pizarra& pizarra) {
    const bool todasGuardadas = pizarra.cerrar(Reloj::now() + esperaDeParada);
    std::_Exit(todasGuardadas ? EXIT_SUCCESS : salidaConFigurasPendientes);
}

// The accept loop is the thread that watches for a stop: its own console
// lines never keep it from seeing one.
[[noreturn]] void aceptar(Escucha& escucha, const Pool& hilos, const Fd& parada, Pizarra& pizarra) {
    for (;;) {
        if (!consolaAtenta("Esperando peticion...", parada.get())) parar(pizarra);
        std::optional<Fd> conexion = escucha.esperarPeticion(parada.get());
        if (!conexion || !consolaAtenta("Peticion aceptada", parada.get())) parar(pizarra);
        try {
            repartir(hilos, std::move(*conexion));
        } catch (const std::exception& error) {  // ends only this connection
            if (!consolaAtenta(std::string("Error con la peticion.\r\n") + error.what(), parada.get())) parar(pizarra);
        }
    }
}

void arrancar(int argc, char** argv) {
    const Configuracion config = configurar(argc, argv);
    Pizarra& pizarra = Pizarra::de(config.fich);
    pizarra.asegurar();
    consola("Puerto: " + std::to_string(config.puerto));
    consola("Pizarra: " + rutaAbsoluta(config.fich));
    const Fd parada = senalDeParada();
    const Pool& hilos = crearHilos(config.fich);
    consola("Los " + std::to_string(NUM_ESCLAVOS) + " hilos estan preparados");
    (new Controlador(hilos))->start();  // never freed either, like the pool
    Escucha escucha(config.puerto);
    aceptar(escucha, hilos, parada, pizarra);
}

}  // namespace

int main(int argc, char** argv) {
    abrirDescriptoresEstandar();
    prepararSenales();
    subirLimiteDescriptores(descriptoresNecesarios);
    try {
        arrancar(argc, argv);
    } catch (const IOError& error) {
        consola(std::string("Error en la ejecucion.\r\n") + error.what());
    } catch (const std::exception& error) {
        consolaError(std::string("pizarra: ") + error.what());
    }
    // Nothing stops the worker and relay threads: end the process without
    // running destructors under them.
    std::_Exit(EXIT_FAILURE);
}
