// pizarra: a shared drawing board over TCP.
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Configuracion.h"
#include "Consola.h"
#include "Controlador.h"
#include "Escucha.h"
#include "Fd.h"
#include "IOError.h"
#include "Notificacion.h"
#include "Novedades.h"
#include "Parada.h"
#include "Pizarra.h"
#include "PizarraFichero.h"
#include "Pool.h"
#include "Proceso.h"

namespace {

// The orderly stop, said to the service manager first.
[[noreturn]] void parar(Parada& parada) {
    avisarSistema("STOPPING=1");
    parada.parar();
}

// Every line start-up and the accept loop print: a stop that comes while
// the console is stalled is still seen.
void decir(Parada& parada, std::string_view linea) {
    if (!consolaAtenta(linea, parada.aviso())) parar(parada);
}

// The board the argument names. Throws IOError when it cannot be served.
std::unique_ptr<Pizarra> crearPizarra(const std::string& fich, Parada& parada) {
    auto fichero = std::make_unique<PizarraFichero>(fich);
    if (const std::optional<std::string> aviso = fichero->reparar()) decir(parada, *aviso);
    return fichero;
}

// The accept loop is the thread that watches for a stop.
[[noreturn]] void aceptar(Escucha& escucha, const Pool& pool, Parada& parada) {
    for (;;) {
        decir(parada, "Esperando peticion...");
        std::optional<Fd> conexion = escucha.esperarPeticion();
        if (!conexion) parar(parada);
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
    Pizarra& pizarra = *crearPizarra(config.fich, parada).release();
    decir(parada, "Puerto: " + std::to_string(config.puerto));
    decir(parada, "Pizarra: " + pizarra.nombre());
    Novedades& novedades = *new Novedades;
    Pool& pool = *new Pool(pizarra, parada, novedades);
    pool.arrancar();
    decir(parada, "Los " + std::to_string(Pool::NUM_ESCLAVOS) + " hilos estan preparados");
    (new Controlador(pool.trabajadores(), novedades))->start();
    Escucha escucha(config.puerto, parada);
    avisarSistema("READY=1");  // a service is started once it listens
    aceptar(escucha, pool, parada);
}

}  // namespace

int main(int argc, char** argv) {
    abrirDescriptoresEstandar();
    ignorarSenalesDeFallo();
    Parada::bloquearSenales();
    subirLimiteDescriptores(Pool::descriptoresNecesarios);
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
