// The command line: pizarra-web [OPTION]... <http-port> <host>:<port> <board>
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Direccion.h"
#include "Origen.h"
#include "Red.h"

namespace web {

// What one client, and all of them, may take. The defaults fit a public
// board: a household behind one address opens a few pages, each with a
// connection or two for its files; a person draws a figure a second.
struct Limites {
    std::size_t conexiones = 0;  // open at once, all clients; 0: what the descriptor limit holds
    std::size_t conexionesPorDireccion = 32;
    std::size_t paginasPorDireccion = 16;  // WebSockets
    // Of one IPv4 /24 or IPv6 /56, a home's allocation (an IPv6 /48, a
    // site's, four times that): many addresses of one network hold no more.
    std::size_t conexionesPorRed = 128;
    std::size_t paginasPorRed = 64;
    std::chrono::seconds tiempoDePeticion{10};       // from the connection or the first byte to the whole request
    std::chrono::seconds esperaEntrePeticiones{15};  // an idle keep-alive connection
    std::size_t peticionesPorConexion = 100;
    double figurasPorSegundo = 20;
    double rafagaDeFiguras = 100;
    double bytesPorSegundo = 256.0 * 1024;
    double rafagaDeBytes = 4.0 * 1024 * 1024;  // four figures of the largest size at once
    // What the pages of one address are sent of the board as they open: a
    // household's pages open a board of a few hundred megabytes at once,
    // and one address reloading in a loop takes a small share of the bridge.
    double replayPorSegundo = 16.0 * 1024 * 1024;
    double rafagaDeReplay = 256.0 * 1024 * 1024;
    // A writer session with nothing to write closes after this long (and
    // opens again for the next figure), so that a server that stops by
    // itself can sleep; zero keeps the sessions open.
    std::chrono::seconds reposoDeEscritores{0};
};

// One board the bridge serves.
struct DatosDeAula {
    std::string nombre;    // in /b/<name>/; empty for the one board of the command line, at /
    Direccion servidor;    // its pizarra server
    std::string pizarra;   // that server's board: a file, or a Redis URL
    bool publica = false;  // listed at / among the boards of a configuration file
    std::string claves;    // its keys file; none: everyone draws, a board for a trusted network
};

// The boards of a configuration file, one a line: `<name> <host>:<port>
// <board> [public] [keys=FILE]`; blank lines and lines that begin with #
// say nothing.
// The reason, with its line number, when the text is not that.
std::variant<std::vector<DatosDeAula>, std::string> leerAulas(std::string_view texto);
// Whether `nombre` can name a board in /b/<name>/: 1 to 40 of a-z, 0-9
// and -, not beginning with -.
bool nombreDeAulaValido(std::string_view nombre);

struct Configuracion {
    std::uint16_t puertoHttp = 0;    // 0: the system picks one
    Direccion servidor;              // of the one board of the command line
    std::string pizarra;             // its board: a file, or a Redis URL
    std::string ficheroDeAulas;      // --boards: the configuration file of many boards
    std::string claves;              // --keys: the one board's keys file
    std::string estado;              // --state-dir: where locks and bans are kept; none: in memory
    std::vector<DatosDeAula> aulas;  // every board served: the command line's, or the file's
    PoliticaDeOrigen origenes;
    PoliticaDeHost hosts;  // besides localhost and the machine's name, added at start-up
    Redes proxies;         // whose X-Forwarded-For names the client
    Redes metricas;        // who may read /metrics; loopback when none is named
    Limites limites;
};

// The configuration, or the reason the arguments are not one.
std::variant<Configuracion, std::string> configurar(int argc, const char* const* argv);

// The text --help or --version asks for, when one of them is given.
std::optional<std::string> informePedido(int argc, const char* const* argv);

// "Usage: <command> [OPTION]... <http-port> <host>:<port> <board>"
std::string uso(const char* comando);

}  // namespace web
