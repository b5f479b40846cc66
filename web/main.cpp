// pizarra-web: the board in a browser. Serves the page and bridges each
// WebSocket it opens to a session of its own with the pizarra server.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>

#include <boost/asio.hpp>

#include "Configuracion.h"
#include "Consola.h"
#include "Puente.h"
#include "common/IOError.h"
#include "common/Proceso.h"
#include "common/Protocolo.h"

namespace {

const char* nombreDe(int senal) {
    switch (senal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "?";
    }
}

int arrancar(const Configuracion& config) {
    boost::asio::io_context io(1);
    // The stop signals are taken before anything listens, so that a stop
    // that comes during start-up is orderly too.
    boost::asio::signal_set parada(io);
    for (const int senal : senalesDeParada) parada.add(senal);
    Puente puente(io, config);
    try {
        const std::uint16_t puerto = puente.escuchar();
        consola("Puerto HTTP: " + std::to_string(puerto));
    } catch (const boost::system::system_error& error) {
        consola("Error en la ejecucion.\r\n" + std::string(ioError("listen", error.code().message()).what()));
        return EXIT_FAILURE;
    }
    consola("Servidor pizarra: " + config.servidor.texto());
    consola("Origenes admitidos: " + config.origenes.texto());
    parada.async_wait([&](const boost::system::error_code& error, int senal) {
        if (error) return;
        consola(std::string("Parada ordenada (") + nombreDe(senal) + ")");
        // What a browser still gets to take its close frame.
        puente.parar(esperaDeParada);
    });
    puente.aceptar();
    consola("Esperando navegadores...");
    io.run();
    consola("Pasarela detenida");
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    abrirDescriptoresEstandar();
    ignorarSenalesDeFallo();
    // Each browser holds two descriptors, its WebSocket and its server session.
    subirLimiteDescriptores();
    const auto config = configurar(argc, argv);
    if (const auto* error = std::get_if<std::string>(&config)) {
        consola(uso(argc > 0 ? argv[0] : nullptr));
        consolaError("pizarra-web: " + *error);
        return EXIT_FAILURE;
    }
    try {
        return arrancar(std::get<Configuracion>(config));
    } catch (const std::exception& error) {
        consolaError(std::string("pizarra-web: ") + error.what());
        return EXIT_FAILURE;
    }
}
