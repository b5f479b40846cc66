// The command line: pizarra-web [--origin ORIGIN]... <http-port> <host>:<port>
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "Direccion.h"
#include "Origen.h"

struct Configuracion {
    std::uint16_t puertoHttp = 0;  // 0: the system picks one
    Direccion servidor;
    PoliticaDeOrigen origenes;
};

// The configuration, or the reason the arguments are not one.
std::variant<Configuracion, std::string> configurar(int argc, const char* const* argv);

// "Usage: <command> [--origin ORIGIN]... <http-port> <host>:<port>"
std::string uso(const char* comando);
