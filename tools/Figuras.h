// The figure language the page draws, read as the page reads it: a shape,
// its numbers and attributes, a label, a removal that names earlier lines
// by their fingerprint, or the taking back of a removal, which names the
// removal line by its own. Anything else is text beside the drawing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tools {

struct FiguraLeida {
    std::string forma;  // punto, linea, rectangulo, circulo, trazo or texto
    std::vector<double> numeros;
    std::string color = "#000000";  // as drawn: a name's value, or #rgb/#rrggbb as written
    double grosor = 0.2;
    double tamano = 1.5;
    std::string texto;  // a label's bytes, as on the board
};

// `borrar HUELLA...` or `borrar todo`: each fingerprint removes the newest
// earlier line with it still on the board; `todo` removes every earlier one.
struct Borrado {
    bool todo = false;
    std::vector<std::uint64_t> huellas;
};

// `reponer HUELLA`: the newest earlier removal line with that fingerprint
// still in effect is taken back, and what it took is on the board again.
struct Reposicion {
    std::uint64_t huella = 0;
};

using Linea = std::variant<std::monostate, FiguraLeida, Borrado, Reposicion>;

Linea leerLinea(std::string_view linea);

// FNV-1a of the line's bytes, 64 bits: the name a removal gives a line.
std::uint64_t huella(std::string_view linea);
// As a removal writes it: 16 lowercase hexadecimal digits.
std::string textoDeHuella(std::uint64_t h);

}  // namespace tools
