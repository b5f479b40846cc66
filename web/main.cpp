// pizarra-web: the board in a browser. Serves the page and bridges each
// WebSocket it opens to a session of its own with the pizarra server.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "Configuracion.h"
#include "Consola.h"
#include "Puente.h"

namespace {

// What a browser still gets to take its close frame when the bridge stops.
constexpr auto esperaDeParada = std::chrono::milliseconds(800);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no connection ever takes the place of the console.
void abrirDescriptoresEstandar() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (const int nulo = ::open("/dev/null", O_RDWR); nulo != fd && nulo >= 0) ::close(nulo);
    }
}

// Each browser holds two descriptors, its WebSocket and its server session:
// the soft limit goes up to the hard one.
void subirLimiteDescriptores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur >= limite.rlim_max) return;
    limite.rlim_cur = limite.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limite);
}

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
    boost::asio::signal_set parada(io, SIGTERM, SIGINT, SIGHUP);
    Puente puente(io, config);
    try {
        const std::uint16_t puerto = puente.escuchar();
        consola("Puerto HTTP: " + std::to_string(puerto));
    } catch (const boost::system::system_error& error) {
        consola("Error en la ejecucion.\r\n" + descripcion("listen", error.code().message()));
        return EXIT_FAILURE;
    }
    consola("Servidor pizarra: " + config.servidor.texto());
    consola("Origenes admitidos: " + config.origenes.texto());
    parada.async_wait([&](const boost::system::error_code& error, int senal) {
        if (error) return;
        consola(std::string("Parada ordenada (") + nombreDe(senal) + ")");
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
    std::signal(SIGPIPE, SIG_IGN);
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
