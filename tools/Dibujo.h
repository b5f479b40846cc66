// pizarra-board render BOARD out.svg: the board's drawing as an SVG image,
// the same the page saves with "Guardar imagen": the board's 40 by 30
// units on white, each figure still there as the page draws it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Figuras.h"
#include "board/Pizarra.h"

namespace tools {

class Svg {
public:
    explicit Svg(std::ostream& salida);
    void figura(const FiguraLeida& f);
    void fin();

private:
    std::ostream& salida;
};

// A number as the image writes it: to a thousandth, no trailing zeros.
std::string cifra(double v);
// A label's bytes as XML text: invalid UTF-8 and characters XML cannot
// hold become U+FFFD, as the page's decoder makes them; markup is escaped.
std::string textoXml(std::string_view bytes);

void dibujar(Pizarra& pizarra, std::ostream& salida);

// The command: `arguments` after `render`. An exit status.
int ordenDibujar(const std::vector<std::string_view>& arguments);

}  // namespace tools
