/*
 * Turns the command line into the port, the board path and the idle period, and creates a new
 * board file under a random name. Numbers must fill their whole argument, or std::invalid_argument
 * is thrown. ayudaOVersion has to be asked before configurar, which would take a lone --help for a
 * wrong count of arguments and fall back to the defaults. No state is kept between calls.
 */
#include "process/Configuracion.h"

#include <cerrno>
#include <charconv>
#include <random>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/IOError.h"

namespace {

// Checks the form, not the range: -1 and 70000 both pass here, and are refused only when Escucha
// opens a socket of its own.
std::int32_t leerPuerto(std::string_view texto) {
    std::int32_t puerto = 0;
    const auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), puerto);
    // from_chars stops at the first character it cannot use without calling it an error: "80x"
    // gives 80 with `fin` at the x, so the end is compared too.
    if (error != std::errc() || fin != texto.data() + texto.size() || texto.empty())
        throw std::invalid_argument("the port is not a 32-bit decimal integer: " + std::string(texto));
    return puerto;
}

// `texto` is null when the option ends the command line.
std::chrono::seconds leerSegundos(std::string_view opcion, const char* texto) {
    const std::string error = std::string(opcion) + " takes a number of seconds from 1 to 2147483647";
    if (texto == nullptr) throw std::invalid_argument(error + ", and none was given");
    const std::string_view valor = texto;
    std::int32_t segundos = 0;
    const auto [fin, fallo] = std::from_chars(valor.data(), valor.data() + valor.size(), segundos);
    // 2147483648 overflows and sets `fallo`; 0 and -5 parse well and are refused by the last test.
    if (fallo != std::errc() || fin != valor.data() + valor.size() || valor.empty() || segundos < 1)
        throw std::invalid_argument(error + ": " + std::string(valor));
    return std::chrono::seconds(segundos);
}

constexpr std::string_view ayuda =
    "Usage: pizarra <port> <file>\n"
    "       pizarra <port> redis://[user@]host[:port]/<key>[?options]\n"
    "       pizarra <port> redis+unix://[user@]/<socket>?key=<key>[&options]\n"
    "       pizarra <port> redis+sentinel://[user@]host[:port][,host[:port]...]/<master-name>/<key>[?options]\n"
    "A shared drawing board over TCP: clients greet it with \"hola servidor pizarra\", receive every\n"
    "figure drawn so far and send figures of their own, which the board keeps and the other clients see.\n"
    "  <port>     TCP port to listen on, on every local address; 0 lets the system pick one\n"
    "  <file>     the board file, created empty where nothing is; or a board in Redis, by its URL\n"
    "  --idle-stop SECONDS\n"
    "             stop in order after SECONDS with no session (before <port>; off by default)\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "With any other arguments: port 1025 and a new board pizarra<unique>.pz in the current directory.\n"
    "Given a listening socket by systemd (socket activation), it serves that one and binds no port.\n"
    "SIGTERM, SIGINT and SIGHUP stop it in order. More in pizarra(1).";

}  // namespace

std::optional<std::string> ayudaOVersion(int argc, char** argv) {
    if (argc != 2) return std::nullopt;
    const std::string_view argumento = argv[1];
    if (argumento == "--help" || argumento == "-h") return std::string(ayuda);
    if (argumento == "--version") return std::string("pizarra ") + PIZARRA_VERSION;
    return std::nullopt;
}

// Options come before the arguments and are not counted among them.
Configuracion configurar(int argc, char** argv) {
    Configuracion config;
    int primero = 1;
    // A repeated option overrides the earlier one. When the value is missing leerSegundos throws,
    // so `primero` never passes argc.
    while (primero < argc && std::string_view(argv[primero]) == "--idle-stop") {
        config.inactividad = leerSegundos(argv[primero], primero + 1 < argc ? argv[primero + 1] : nullptr);
        primero += 2;
    }
    if (argc - primero == 2) {
        config.puerto = leerPuerto(argv[primero]);
        config.fich = argv[primero + 1];
    } else {
        // With argc 0, argv[0] is null and cannot be appended. An idle period already read stays
        // in force here.
        config.uso = std::string("Usage: ") + (argc > 0 ? argv[0] : "pizarra") + " <port> <file>";
    }
    return config;
}

std::string crearPizarraNueva() {
    static constexpr char letras[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device semilla;
    std::mt19937_64 azar(semilla());
    // Both bounds are included and sizeof counts the final NUL: 63 - 2 = 61, the index of '9'.
    std::uniform_int_distribution<std::size_t> letra(0, sizeof letras - 2);
    for (;;) {
        std::string nombre = "pizarra";
        for (int i = 0; i < 10; ++i) nombre += letras[letra(azar)];
        nombre += ".pz";
        // O_EXCL makes the check and the creation one step, so an existing board is never opened.
        const Fd fichero(::open(nombre.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fichero.valid()) return nombre;
        // Only a name already taken is worth another draw; any other error could repeat forever.
        if (errno != EEXIST) throw ioError("open ./" + nombre);
    }
}
