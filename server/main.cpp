// pizarra: a shared drawing board over TCP.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Controlador.h"
#include "Monohilo.h"
#include "Consola.h"
#include "Fd.h"
#include "IOError.h"

namespace {

constexpr std::int32_t NUM_ESCLAVOS = 1000;
constexpr std::int32_t puertoPorDefecto = 1025;
constexpr int backlog = 50;

using Pool = std::vector<std::unique_ptr<Monohilo>>;

struct Configuracion {
    std::int32_t puerto = puertoPorDefecto;
    std::string fich;
};

std::int32_t leerPuerto(std::string_view texto) {
    std::int32_t puerto = 0;
    const auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), puerto);
    if (error != std::errc() || fin != texto.data() + texto.size() || texto.empty())
        throw std::invalid_argument("the port is not a 32-bit decimal integer: " +
                                    std::string(texto));
    return puerto;
}

// A new empty board in the current directory, named pizarra<unique>.pz.
std::string crearPizarraNueva() {
    static constexpr char letras[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device semilla;
    std::mt19937_64 azar(semilla());
    std::uniform_int_distribution<std::size_t> letra(0, sizeof letras - 2);
    for (;;) {
        std::string nombre = "pizarra";
        for (int i = 0; i < 10; ++i) nombre += letras[letra(azar)];
        nombre += ".pz";
        const Fd fichero(::open(nombre.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fichero.valid()) return nombre;
        if (errno != EEXIST) throw ioError("open ./" + nombre);
    }
}

Configuracion configurar(int argc, char** argv) {
    Configuracion config;
    if (argc == 3) {
        config.puerto = leerPuerto(argv[1]);
        config.fich = argv[2];
    } else {
        consola(std::string("Usage: ") + (argc > 0 ? argv[0] : "pizarra") + " <port> <file>");
        config.fich = crearPizarraNueva();
    }
    return config;
}

// An existing file, or anything else at the path, is left as it is.
void asegurarPizarra(const std::string& fich) {
    struct stat estado {};
    if (::stat(fich.c_str(), &estado) == 0) return;
    const Fd fichero(::open(fich.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fichero.valid() && errno != EEXIST) throw ioError("open " + fich);
}

std::string rutaAbsoluta(const std::string& fich) {
    if (!fich.empty() && fich.front() == '/') return fich;
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) throw ioError("getcwd");
        cwd.resize(cwd.size() * 2);
    }
    std::string ruta = cwd.data();
    if (ruta.back() != '/') ruta += '/';
    return ruta + fich;
}

// Each worker keeps its mailbox's descriptor; each session adds its
// connection and, while it reads or appends to the board, one more.
constexpr rlim_t descriptoresNecesarios = 3 * NUM_ESCLAVOS + 100;

// Grows the process's descriptor table to `tamano` entries now, while only
// this thread runs: grown later, under a thousand threads, each doubling
// waits for the kernel's RCU grace period, which made start-up twice as
// slow. The table never shrinks.
void reservarTablaDeDescriptores(rlim_t tamano) {
    if (tamano == 0) return;
    const int ultimo = static_cast<int>(tamano - 1);
    if (::dup2(STDERR_FILENO, ultimo) == ultimo) ::close(ultimo);
}

// Raises the soft limit to the hard one, and says so when even that is
// too low for a full pool: the server still serves what it can.
void subirLimiteDescriptores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0) return;
    if (limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limite);
    }
    reservarTablaDeDescriptores(std::min(limite.rlim_cur, descriptoresNecesarios));
    if (limite.rlim_max < descriptoresNecesarios)
        consolaError("pizarra: warning: the descriptor limit " + std::to_string(limite.rlim_max) +
                     " is below " + std::to_string(descriptoresNecesarios) + ": fewer than " +
                     std::to_string(NUM_ESCLAVOS) + " sessions can run at once");
}

Pool crearHilos(const std::string& fich) {
    Pool hilos;
    hilos.reserve(NUM_ESCLAVOS);
    for (std::int32_t i = 0; i < NUM_ESCLAVOS; ++i) {
        hilos.push_back(std::make_unique<Monohilo>(fich));
        hilos.back()->start();
    }
    return hilos;
}

void activar(const Fd& escucha, int nivel, int opcion, int valor) {
    if (::setsockopt(escucha.get(), nivel, opcion, &valor, sizeof valor) != 0)
        throw ioError("setsockopt");
}

template <typename Direccion>
void enlazar(const Fd& escucha, const Direccion& direccion) {
    if (::bind(escucha.get(), reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) != 0)
        throw ioError("bind");
    if (::listen(escucha.get(), backlog) != 0) throw ioError("listen");
}

// All local addresses: one IPv6 socket that takes IPv4 clients as mapped
// addresses, or plain IPv4 where the host has no IPv6.
Fd abrirEscucha(std::int32_t puerto) {
    if (puerto < 0 || puerto > 65535)
        throw std::out_of_range("port out of range: " + std::to_string(puerto));
    const auto numero = htons(static_cast<std::uint16_t>(puerto));
    Fd escucha(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool v6 = escucha.valid();
    if (!v6) {
        if (errno != EAFNOSUPPORT) throw ioError("socket");
        escucha = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!escucha.valid()) throw ioError("socket");
    }
    // A restart is not kept waiting by the connections of the last run.
    activar(escucha, SOL_SOCKET, SO_REUSEADDR, 1);
    if (v6) {
        activar(escucha, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        sockaddr_in6 direccion{};
        direccion.sin6_family = AF_INET6;
        direccion.sin6_addr = in6addr_any;
        direccion.sin6_port = numero;
        enlazar(escucha, direccion);
    } else {
        sockaddr_in direccion{};
        direccion.sin_family = AF_INET;
        direccion.sin_addr.s_addr = htonl(INADDR_ANY);
        direccion.sin_port = numero;
        enlazar(escucha, direccion);
    }
    return escucha;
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

[[noreturn]] void aceptar(const Fd& escucha, const Pool& hilos) {
    for (;;) {
        consola("Esperando peticion...");
        Fd conexion(::accept4(escucha.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conexion.valid()) {
            consola(std::string("Error con la peticion.\r\n") + ioError("accept").what());
            continue;
        }
        consola("Peticion aceptada");
        repartir(hilos, std::move(conexion));
    }
}

void arrancar(int argc, char** argv) {
    const Configuracion config = configurar(argc, argv);
    asegurarPizarra(config.fich);
    consola("Puerto: " + std::to_string(config.puerto));
    consola("Pizarra: " + rutaAbsoluta(config.fich));
    // The pool and the relay live, and their threads run, for the whole
    // process: they are never freed and the process ends with _Exit.
    const Pool& hilos = *new Pool(crearHilos(config.fich));
    consola("Los " + std::to_string(NUM_ESCLAVOS) + " hilos estan preparados");
    (new Controlador(hilos))->start();
    const Fd escucha = abrirEscucha(config.puerto);
    aceptar(escucha, hilos);
}

}  // namespace

int main(int argc, char** argv) {
    // A client gone away, or a board file at the size limit, is an error
    // of one session, not the end of the server.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    subirLimiteDescriptores();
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
