/*
 * Turns argv into a Configuracion, or into a message saying why it cannot. configurar walks the
 * arguments once: an option is looked up in the opciones() table, whose callable parses the value
 * and stores it straight into the Configuracion, while the rest are kept as positionals and judged
 * after the loop, since --boards changes how many there must be. A boards file or the command line
 * then fills the same list, aulas. Errors travel up as the string side of a variant, those of a
 * boards file gaining a line number and then its path. informePedido has to be consulted first,
 * because configurar answers --help with "unknown option".
 */
#include "Configuracion.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <functional>
#include <string_view>
#include <vector>

namespace web {

#ifndef PIZARRA_VERSION
// Used when the build defines no version: --version then prints "pizarra-web ?".
#define PIZARRA_VERSION "?"
#endif

namespace {

// Adds one --origin value; false when it is no origin.
bool admitir(PoliticaDeOrigen& politica, std::string_view valor) {
    if (valor == "*") {
        politica.cualquiera = true;
        return true;
    }
    // An empty result counts as a refusal. Good values are appended, so --origin may be repeated.
    std::string normal = normalizarOrigen(valor);
    if (normal.empty()) return false;
    politica.admitidos.push_back(std::move(normal));
    return true;
}

// Reads a whole decimal number between minimo and maximo, both included; nothing for any other
// text.
std::optional<std::uint64_t> leerEntero(std::string_view texto, std::uint64_t minimo, std::uint64_t maximo) {
    std::uint64_t valor = 0;
    const auto [fin, fallo] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    // from_chars stops at the first character that is no digit, so `fin` must have reached the
    // end: "10s" stops at the s and is refused. A sign or a leading blank fails at once, and a
    // number too big for 64 bits comes back as an error in `fallo`.
    if (texto.empty() || fallo != std::errc() || fin != texto.data() + texto.size() || valor < minimo || valor > maximo)
        return std::nullopt;
    return valor;
}

// Each option: its name, what its value is, and what it does with it
// (false when the value is not one).
struct Opcion {
    // With its two dashes, as it is typed and compared.
    std::string_view nombre;
    std::string_view valor;  // for --help and the error
    std::string_view ayuda;
    // May store the value even when it returns false: configurar then returns the error and drops
    // the Configuracion.
    std::function<bool(Configuracion&, std::string_view)> aplicar;
};

// Builds the callable for a count. The pointer to member lets one function serve every std::size_t
// limit, and it is captured by value because the callable outlives this call, in the static table.
// The ceiling of 1'000'000'000 fits a 32-bit std::size_t too.
std::function<bool(Configuracion&, std::string_view)> cantidad(std::size_t Limites::*campo, std::uint64_t minimo) {
    return [campo, minimo](Configuracion& config, std::string_view valor) {
        const auto leido = leerEntero(valor, minimo, 1'000'000'000);
        if (leido) config.limites.*campo = static_cast<std::size_t>(*leido);
        return leido.has_value();
    };
}

// The field is a double but only whole numbers are read: "0.5" stops at the dot and is refused.
// The ceiling is far below 2^53, so the conversion to double is exact.
std::function<bool(Configuracion&, std::string_view)> ritmo(double Limites::*campo) {
    return [campo](Configuracion& config, std::string_view valor) {
        const auto leido = leerEntero(valor, 1, 1'000'000'000'000);
        if (leido) config.limites.*campo = static_cast<double>(*leido);
        return leido.has_value();
    };
}

// From one second to a day. Zero is refused, so a limit whose default of zero means "never" gets
// that meaning only by leaving its option out.
std::function<bool(Configuracion&, std::string_view)> segundos(std::chrono::seconds Limites::*campo) {
    return [campo](Configuracion& config, std::string_view valor) {
        const auto leido = leerEntero(valor, 1, 86'400);
        if (leido) config.limites.*campo = std::chrono::seconds(*leido);
        return leido.has_value();
    };
}

// Appends, so the option may be given several times, once for each network.
std::function<bool(Configuracion&, std::string_view)> red(Redes Configuracion::*campo) {
    return [campo](Configuracion& config, std::string_view valor) {
        const auto leida = leerRed(valor);
        if (leida) (config.*campo).redes.push_back(*leida);
        return leida.has_value();
    };
}

// Built on the first call and constant from then on, so the pointers opcionLlamada hands out stay
// valid. The order here is the order --help prints.
const std::vector<Opcion>& opciones() {
    static const std::vector<Opcion> todas = {
        {"--origin", "ORIGIN", "also accept pages of ORIGIN (https://pizarra.example.org); '*' accepts any",
         [](Configuracion& config, std::string_view valor) { return admitir(config.origenes, valor); }},
        {"--host", "NAME", "also answer to Host NAME (besides localhost, IP addresses and the machine's name)",
         [](Configuracion& config, std::string_view valor) {
             // Checked before admitir, so a bad name never reaches the host policy.
             if (!nombreDeHostValido(valor)) return false;
             config.hosts.admitir(valor);
             return true;
         }},
        {"--trusted-proxy", "ADDRESS[/BITS]", "take the client's address from X-Forwarded-For of this proxy",
         red(&Configuracion::proxies)},
        {"--metrics-from", "ADDRESS[/BITS]", "serve /metrics to these addresses (default: loopback)",
         red(&Configuracion::metricas)},
        {"--max-connections", "N", "connections at once, all clients (default: what the descriptor limit holds)",
         cantidad(&Limites::conexiones, 1)},
        {"--max-connections-per-address", "N", "connections at once from one address or IPv6 /64 (default 32)",
         cantidad(&Limites::conexionesPorDireccion, 1)},
        {"--max-pages-per-address", "N", "WebSockets at once from one address or IPv6 /64 (default 16)",
         cantidad(&Limites::paginasPorDireccion, 1)},
        {"--max-connections-per-network", "N",
         "connections at once from one IPv4 /24 or IPv6 /56 (default 128; an IPv6 /48 four times that)",
         cantidad(&Limites::conexionesPorRed, 1)},
        {"--max-pages-per-network", "N",
         "WebSockets at once from one IPv4 /24 or IPv6 /56 (default 64; an IPv6 /48 four times that)",
         cantidad(&Limites::paginasPorRed, 1)},
        {"--request-timeout", "SECONDS", "time for a whole request once it starts (default 10)",
         segundos(&Limites::tiempoDePeticion)},
        {"--keep-alive-timeout", "SECONDS", "time an idle connection is kept for its next request (default 15)",
         segundos(&Limites::esperaEntrePeticiones)},
        {"--max-requests-per-connection", "N", "requests one connection may make (default 100)",
         cantidad(&Limites::peticionesPorConexion, 1)},
        {"--figures-per-second", "N", "figures a page may send a second, on average (default 20)",
         ritmo(&Limites::figurasPorSegundo)},
        {"--figure-burst", "N", "figures a page may send at once (default 100)", ritmo(&Limites::rafagaDeFiguras)},
        {"--bytes-per-second", "N", "figure bytes a page may send a second, on average (default 262144)",
         ritmo(&Limites::bytesPorSegundo)},
        {"--byte-burst", "N", "figure bytes a page may send at once (default 4194304)", ritmo(&Limites::rafagaDeBytes)},
        {"--replay-bytes-per-second", "N",
         "board bytes the pages of one address may be sent a second when they open, on average (default 16777216)",
         ritmo(&Limites::replayPorSegundo)},
        {"--replay-burst", "N",
         "board bytes the pages of one address may be sent at once (default 268435456, at least 2097152)",
         ritmo(&Limites::rafagaDeReplay)},
        {"--writer-rest", "SECONDS",
         "close a writer session after SECONDS with nothing to write, so that the server may sleep (default: never)",
         segundos(&Limites::reposoDeEscritores)},
        {"--keys", "FILE",
         "the board has owners: FILE holds its keys' hashes (see --new-keys); without it everyone draws",
         [](Configuracion& config, std::string_view valor) {
             config.claves = std::string(valor);
             return !valor.empty();
         }},
        {"--state-dir", "DIR", "keep each board's lock and bans in DIR, across restarts (default: in memory)",
         [](Configuracion& config, std::string_view valor) {
             config.estado = std::string(valor);
             return !valor.empty();
         }},
        {"--boards", "FILE", "serve the boards FILE lists, each at /b/NAME/ (<host>:<port> <board> are then not given)",
         [](Configuracion& config, std::string_view valor) {
             // An empty name is refused because configurar reads an empty ficheroDeAulas as
             // "--boards was not given".
             config.ficheroDeAulas = std::string(valor);
             return !valor.empty();
         }},
    };
    return todas;
}

std::variant<std::vector<DatosDeAula>, std::string> leerFicheroDeAulas(const std::string& ruta) {
    std::ifstream fichero(ruta, std::ios::binary);
    if (!fichero) return "cannot read the boards file " + ruta;
    std::ostringstream texto;
    // An empty file inserts nothing and sets the stream's failbit, but str() still gives an empty
    // text, which leerAulas refuses with "no board is named".
    texto << fichero.rdbuf();
    auto aulas = leerAulas(texto.str());
    if (auto* error = std::get_if<std::string>(&aulas)) return ruta + ": " + *error;
    return aulas;
}

// Matches the full name only, no abbreviations; null when there is no such option.
const Opcion* opcionLlamada(std::string_view nombre) {
    for (const auto& opcion : opciones())
        if (opcion.nombre == nombre) return &opcion;
    return nullptr;
}

std::string ayuda(const char* comando) {
    std::string texto = uso(comando) +
                        "\nServes the drawing board's page on <http-port>: every page is sent <board> (the board the "
                        "pizarra server at <host>:<port> keeps: a file, or a redis://, redis+unix:// or "
                        "redis+sentinel:// URL), followed as it grows, and what pages draw goes to that server.\n\n"
                        "Options:\n";
    for (const auto& opcion : opciones()) {
        std::string izquierda = "  " + std::string(opcion.nombre) + " " + std::string(opcion.valor);
        // Pads the left side to column 40, or by one blank if it is longer: "  --host NAME" has 13
        // characters and gets 27 blanks.
        izquierda.resize(std::max<std::size_t>(izquierda.size() + 1, 40), ' ');
        texto += izquierda + std::string(opcion.ayuda) + "\n";
    }
    // These have no entry in opciones(), so their lines are written by hand and must keep the
    // descriptions at column 40.
    texto +=
        "  --new-keys FILE                       make a board's three keys (view, draw, moderate), keep their\n"
        "                                        hashes in FILE and print the keys, once; then exit\n";
    texto += "  -h, --help                            this text\n";
    texto += "  --version                             the version\n";
    texto += "\nSee pizarra-web(1).";
    return texto;
}

}  // namespace

// The name becomes a piece of a URL path, so slashes, dots, blanks and capitals are out. Plain
// range comparisons keep the answer independent of the locale.
bool nombreDeAulaValido(std::string_view nombre) {
    constexpr std::size_t largoMaximo = 40;
    if (nombre.empty() || nombre.size() > largoMaximo || nombre.front() == '-') return false;
    return std::all_of(nombre.begin(), nombre.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

namespace {

// Splits at blanks and tabs. The words are views into `linea`, so its text must outlive them.
std::vector<std::string_view> palabrasDe(std::string_view linea) {
    std::vector<std::string_view> palabras;
    std::size_t i = 0;
    while (i < linea.size()) {
        while (i < linea.size() && (linea[i] == ' ' || linea[i] == '\t')) ++i;
        std::size_t fin = i;
        while (fin < linea.size() && linea[fin] != ' ' && linea[fin] != '\t') ++fin;
        // Trailing blanks leave an empty word at the end, which is skipped: in "a b " the last
        // round finds i and fin both at 4.
        if (fin > i) palabras.push_back(linea.substr(i, fin - i));
        i = fin;
    }
    return palabras;
}

// One line of a boards file: the board, or why it is none.
std::variant<DatosDeAula, std::string> leerAula(const std::vector<std::string_view>& palabras) {
    // Three words are required, and at most two optional ones may follow.
    if (palabras.size() < 3 || palabras.size() > 5)
        return std::string("expected <name> <host>:<port> <board> [public] [keys=FILE]");
    DatosDeAula aula;
    if (!nombreDeAulaValido(palabras[0]))
        return "not a board name (1 to 40 of a-z, 0-9 and -): " + std::string(palabras[0]);
    aula.nombre = std::string(palabras[0]);
    const auto servidor = leerDireccion(palabras[1]);
    if (!servidor) return "not a server address <host>:<port>: " + std::string(palabras[1]);
    aula.servidor = *servidor;
    aula.pizarra = std::string(palabras[2]);
    // The two extras come in either order but once each: a second "public" or "keys=" fails its
    // condition and falls through to the error, as does "keys=" with nothing after it.
    for (std::size_t i = 3; i < palabras.size(); ++i) {
        if (palabras[i] == "public" && !aula.publica)
            aula.publica = true;
        else if (palabras[i].starts_with("keys=") && palabras[i].size() > 5 && aula.claves.empty())
            aula.claves = std::string(palabras[i].substr(5));
        else
            return "after the board, only public and keys=FILE: " + std::string(palabras[i]);
    }
    return aula;
}

}  // namespace

std::variant<std::vector<DatosDeAula>, std::string> leerAulas(std::string_view texto) {
    std::vector<DatosDeAula> aulas;
    // Counts blank and comment lines too, so the number in an error is the one an editor shows.
    std::size_t numero = 0;
    while (!texto.empty()) {
        // Without a final LF, find gives npos and min turns it into the end of the text. "a\nb"
        // yields "a" with fin 1, then "b" with fin 1 again, and the min below keeps remove_prefix
        // from going past the end.
        const std::size_t fin = std::min(texto.find('\n'), texto.size());
        std::string_view linea = texto.substr(0, fin);
        texto.remove_prefix(std::min(fin + 1, texto.size()));
        ++numero;
        // For files with CRLF line ends: the CR would otherwise stick to the last word, and
        // "public\r" would be refused.
        if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
        const auto palabras = palabrasDe(linea);
        // Only a # that begins the first word makes a comment; later in the line it is part of an
        // ordinary word.
        if (palabras.empty() || palabras.front().starts_with("#")) continue;
        auto aula = leerAula(palabras);
        if (auto* error = std::get_if<std::string>(&aula)) return "line " + std::to_string(numero) + ": " + *error;
        auto& leida = std::get<DatosDeAula>(aula);
        // Names must differ, since each board is reached by its name in /b/NAME/.
        for (const auto& otra : aulas)
            if (otra.nombre == leida.nombre)
                return "line " + std::to_string(numero) + ": the board " + leida.nombre + " is named twice";
        aulas.push_back(std::move(leida));
    }
    if (aulas.empty()) return std::string("no board is named");
    return aulas;
}

// A null `comando`, which argv[0] is when argc is 0, falls back to the usual name. The second form
// is indented to line up under the first.
std::string uso(const char* comando) {
    const std::string nombre = comando != nullptr ? comando : "pizarra-web";
    return "Usage: " + nombre + " [OPTION]... <http-port> <host>:<port> <board>\n       " + nombre +
           " [OPTION]... --boards FILE <http-port>";
}

// Looks at every argument, even one that would be another option's value, so help is given however
// wrong the rest is. The first request found wins.
std::optional<std::string> informePedido(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argumento = argv[i];
        if (argumento == "--help" || argumento == "-h") return ayuda(argv[0]);
        if (argumento == "--version") return std::string("pizarra-web ") + PIZARRA_VERSION;
    }
    return std::nullopt;
}

std::variant<Configuracion, std::string> configurar(int argc, const char* const* argv) {
    Configuracion config;
    std::vector<std::string_view> posicionales;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argumento = argv[i];
        // Only two dashes make an option: "-x" is kept as a positional.
        if (!argumento.starts_with("--")) {
            posicionales.push_back(argumento);
            continue;
        }
        // The first = divides name from value, so "--keys=a=b" gives the value "a=b". With no =
        // the substr below takes the whole argument.
        const auto igual = argumento.find('=');
        const Opcion* opcion = opcionLlamada(argumento.substr(0, igual));
        if (opcion == nullptr) return "unknown option: " + std::string(argumento);
        std::string_view valor;
        if (igual != std::string_view::npos) {
            valor = argumento.substr(igual + 1);
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like, even with leading dashes, and moves
            // i past it.
            valor = argv[++i];
        } else {
            return std::string(opcion->nombre) + " needs a value, " + std::string(opcion->valor);
        }
        if (!opcion->aplicar(config, valor))
            return "not a value of " + std::string(opcion->nombre) + " (" + std::string(opcion->valor) +
                   "): " + std::string(valor);
    }
    if (!config.ficheroDeAulas.empty()) {
        if (posicionales.size() != 1) return "with --boards, one argument: the HTTP port";
    } else if (posicionales.size() != 3) {
        return "expected three arguments, the HTTP port, the server's <host>:<port> and its board";
    }
    const auto puerto = leerPuerto(posicionales[0], true);
    if (!puerto) return "not a port (0-65535): " + std::string(posicionales[0]);
    config.puertoHttp = *puerto;
    if (!config.ficheroDeAulas.empty()) {
        auto aulas = leerFicheroDeAulas(config.ficheroDeAulas);
        if (auto* error = std::get_if<std::string>(&aulas)) return std::move(*error);
        config.aulas = std::get<std::vector<DatosDeAula>>(std::move(aulas));
    } else {
        const auto servidor = leerDireccion(posicionales[1]);
        if (!servidor)
            return "not a server address <host>:<port> (an IPv6 host in brackets): " + std::string(posicionales[1]);
        config.servidor = *servidor;
        if (posicionales[2].empty()) return "the board is an empty argument";
        config.pizarra = std::string(posicionales[2]);
        // The command line's board has an empty name, which places it at /. Built after the loop,
        // so --keys counts wherever it stood among the arguments.
        config.aulas = {DatosDeAula{"", config.servidor, config.pizarra, false, config.claves}};
    }
    // A piece of the board, up to a cut line of 1 MiB, must fit the burst.
    config.limites.rafagaDeReplay = std::max(config.limites.rafagaDeReplay, 2.0 * 1024 * 1024);
    // Filled in after the options, so one --metrics-from replaces loopback instead of adding to
    // it.
    if (config.metricas.redes.empty()) config.metricas.redes = {*leerRed("127.0.0.0/8"), *leerRed("::1")};
    return config;
}

}  // namespace web
