// pizarra-web: the board in a browser. Serves the page, follows the board
// the pizarra server keeps and sends it to every page, and writes what the
// pages draw to the server through a few sessions of its own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include <malloc.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "Aceptador.h"
#include "Claves.h"
#include "Configuracion.h"
#include "Consola.h"
#include "Entorno.h"
#include "common/IOError.h"
#include "common/Process.h"
#include "common/Protocolo.h"

namespace web {
namespace {

// Descriptors kept beside the connections: the listener, the console, the
// spare, name lookups.
constexpr std::int64_t descriptoresPropios = 32;
// What the console gets to be written before the exit.
constexpr auto esperaDeConsola = std::chrono::milliseconds(1000);
// Buffers of this size and more come straight from the system and go back
// to it when freed; glibc would otherwise raise the bound after the first
// such free and keep a closed page's mebibyte buffers.
constexpr int umbralDeMapeo = 128 * 1024;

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

std::string nombreDeLaMaquina() {
    char nombre[256] = {};
    if (::gethostname(nombre, sizeof nombre - 1) != 0) return {};
    return nombre;
}

// Each connection holds one descriptor: the total of connections is what
// the descriptor limit holds of them.
void completar(Configuracion& config) {
    const std::int64_t limite = raiseDescriptorLimit(descriptoresPropios + std::int64_t{16} * 1024);
    const auto cabenEn = static_cast<std::size_t>(std::max<std::int64_t>(1, limite - descriptoresPropios));
    std::size_t& conexiones = config.limites.conexiones;
    conexiones = conexiones == 0 ? cabenEn : std::min(conexiones, cabenEn);
    config.hosts.admitir("localhost");
    if (const std::string propio = nombreDeLaMaquina(); nombreDeHostValido(propio)) config.hosts.admitir(propio);
}

int arrancar(const Configuracion& config) {
    boost::asio::io_context io(1);
    // The stop signals are taken before anything listens, so that a stop
    // that comes during start-up is orderly too.
    boost::asio::signal_set parada(io);
    for (const int senal : senalesDeParada) parada.add(senal);
    Entorno entorno(io, config);
    Aceptador aceptador(entorno);
    try {
        const std::uint16_t puerto = aceptador.escuchar();
        consola("Puerto HTTP: " + std::to_string(puerto));
        entorno.empezar();
    } catch (const IOError& error) {
        consola(std::string("Error en la ejecucion.\r\n") + error.what());
        return EXIT_FAILURE;
    } catch (const std::invalid_argument& error) {
        consola(std::string("Error en la ejecucion.\r\n") + error.what());
        return EXIT_FAILURE;
    }
    for (const DatosDeAula& aula : config.aulas)
        consola(aula.nombre.empty() ? "Servidor pizarra: " + aula.servidor.texto()
                                    : "Pizarra " + aula.nombre + ": servidor " + aula.servidor.texto() +
                                          (aula.publica ? ", publica" : ""));
    consola("Origenes admitidos: " + config.origenes.texto());
    consola("Nombres admitidos: " + config.hosts.texto());
    consola("Conexiones maximas: " + std::to_string(config.limites.conexiones));
    parada.async_wait([&](const boost::system::error_code& error, int senal) {
        if (error) return;
        consola(std::string("Parada ordenada (") + nombreDe(senal) + ")");
        // What a browser still gets to take its close frame.
        aceptador.parar();
        entorno.parar();
        entorno.registro.parar(esperaDeParada);
    });
    aceptador.aceptar();
    consola("Esperando navegadores...");
    io.run();
    consola("Pasarela detenida");
    return EXIT_SUCCESS;
}

int principal(int argc, char** argv) {
    openStandardDescriptors();
    ignoreFailureSignals();
    ::mallopt(M_MMAP_THRESHOLD, umbralDeMapeo);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    // pizarra-web --new-keys FILE: a board's three keys, shown once.
    if (argc == 3 && std::string_view(argv[1]) == "--new-keys") {
        try {
            const auto claves = Claves::crear(argv[2]);
            for (const Rol rol : {Rol::ver, Rol::dibujar, Rol::moderar})
                std::printf("%s %s\n", std::string(nombreDe(rol)).c_str(),
                            claves[static_cast<std::size_t>(rol)].c_str());
            return EXIT_SUCCESS;
        } catch (const std::exception& error) {
            consolaError(std::string("pizarra-web: ") + error.what());
            vaciarConsola(esperaDeConsola);
            return EXIT_FAILURE;
        }
    }
    if (const auto informe = informePedido(argc, argv)) {
        consola(*informe);
        vaciarConsola(esperaDeConsola);
        return EXIT_SUCCESS;
    }
    auto config = configurar(argc, argv);
    if (const auto* error = std::get_if<std::string>(&config)) {
        consola(uso(argc > 0 ? argv[0] : nullptr));
        vaciarConsola(esperaDeConsola);
        consolaError("pizarra-web: " + *error);
        return EXIT_FAILURE;
    }
    int estado = EXIT_FAILURE;
    try {
        completar(std::get<Configuracion>(config));
        estado = arrancar(std::get<Configuracion>(config));
    } catch (const std::exception& error) {
        consolaError(std::string("pizarra-web: ") + error.what());
    }
    vaciarConsola(esperaDeConsola);
    return estado;
}

}  // namespace
}  // namespace web

int main(int argc, char** argv) { return web::principal(argc, argv); }
