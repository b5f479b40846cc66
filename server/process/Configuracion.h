// The command line: the options, the port and the board file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct Configuracion {
    static constexpr std::int32_t puertoPorDefecto = 1025;
    std::int32_t puerto = puertoPorDefecto;
    std::string fich;                                 // empty: a new board in the current directory
    std::string uso;                                  // the usage line, when the arguments were not two
    std::optional<std::chrono::seconds> inactividad;  // --idle-stop: the stop after so long with no session
};

// The options first (`--idle-stop SECONDS`), then two arguments: the port
// and the board path. Any other count of arguments: the usage line and the
// default port. Throws std::invalid_argument for a port that is not a
// 32-bit decimal integer, or an option without a value it takes.
Configuracion configurar(int argc, char** argv);

// `--help` (or `-h`) or `--version` as the only argument: the text to print
// before exiting with status 0, listening on nothing and making no board.
// Any other single argument still means the defaults.
std::optional<std::string> ayudaOVersion(int argc, char** argv);

// A new empty board in the current directory, named pizarra<unique>.pz.
// Throws IOError when it cannot be made.
std::string crearPizarraNueva();
