// The command line: the port and the board file.
#pragma once

#include <cstdint>
#include <string>

struct Configuracion {
    static constexpr std::int32_t puertoPorDefecto = 1025;
    std::int32_t puerto = puertoPorDefecto;
    std::string fich;
};

// Two arguments: the port and the board path. Any other count: the usage
// line, the default port and a new empty board in the current directory.
// Throws std::invalid_argument for a port that is not a 32-bit decimal
// integer, IOError when the new board cannot be made.
Configuracion configurar(int argc, char** argv);

// `fich` joined to the current directory when it is relative.
std::string rutaAbsoluta(const std::string& fich);
