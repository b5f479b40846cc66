#include "Configuracion.h"

#include <string_view>
#include <vector>

namespace {

constexpr std::string_view opcionOrigen = "--origin";

// Adds one --origin value; false when it is no origin.
bool admitir(PoliticaDeOrigen& politica, std::string_view valor) {
    if (valor == "*") {
        politica.cualquiera = true;
        return true;
    }
    std::string normal = normalizarOrigen(valor);
    if (normal.empty()) return false;
    politica.admitidos.push_back(std::move(normal));
    return true;
}

}  // namespace

std::string uso(const char* comando) {
    return std::string("Usage: ") + (comando != nullptr ? comando : "pizarra-web") +
           " [--origin ORIGIN]... <http-port> <host>:<port>";
}

std::variant<Configuracion, std::string> configurar(int argc, const char* const* argv) {
    Configuracion config;
    std::vector<std::string_view> posicionales;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argumento = argv[i];
        if (argumento == opcionOrigen) {
            if (i + 1 == argc) return std::string("--origin needs an origin, such as https://pizarra.example.org");
            if (!admitir(config.origenes, argv[++i])) return "not an http or https origin: " + std::string(argv[i]);
        } else if (argumento.starts_with("--origin=")) {
            const std::string_view valor = argumento.substr(opcionOrigen.size() + 1);
            if (!admitir(config.origenes, valor)) return "not an http or https origin: " + std::string(valor);
        } else if (argumento.starts_with("--")) {
            return "unknown option: " + std::string(argumento);
        } else {
            posicionales.push_back(argumento);
        }
    }
    if (posicionales.size() != 2) return "expected two arguments, the HTTP port and the server's <host>:<port>";
    const auto puerto = leerPuerto(posicionales[0], true);
    if (!puerto) return "not a port (0-65535): " + std::string(posicionales[0]);
    const auto servidor = leerDireccion(posicionales[1]);
    if (!servidor)
        return "not a server address <host>:<port> (an IPv6 host in brackets): " + std::string(posicionales[1]);
    config.puertoHttp = *puerto;
    config.servidor = *servidor;
    return config;
}
