/*
 * Copies the surviving lines of one board to another in two passes. The first feeds each line to a
 * Borrados, since a later removal can take an earlier line; the second asks it by index which
 * lines to write, so both passes must number lines alike. The command checks the arguments and
 * that the target is empty, and turns exceptions into exit status 1.
 */
#include "Compactar.h"

#include <exception>
#include <iostream>
#include <string>

#include "Borrados.h"
#include "Lineas.h"
#include "common/Chunk.h"

namespace tools {

Compactado compactar(Pizarra& from, Pizarra& to) {
    Borrados borrados;
    cadaLinea(from, [&](std::string_view linea) { borrados.linea(linea); });
    Compactado hecho{0, borrados.removidas, borrados.borrados, borrados.reposiciones};
    std::string lote;
    std::uint64_t enLote = 0;
    const auto anotar = [&] {
        if (enLote == 0) return;
        to.anotar(lote, enLote);
        hecho.quedan += enLote;
        lote.clear();
        enLote = 0;
    };
    std::size_t i = 0;
    cadaLinea(from, [&](std::string_view linea) {
        const std::size_t esta = i++;
        // Lines appended since the first pass have no verdict, and asking `queda` about them would
        // index past the end of its vector.
        if (esta >= borrados.lineas() || !borrados.queda(esta)) return;
        lote.append(linea);
        lote.push_back('\n');
        ++enLote;
        if (lote.size() >= chunkSize) anotar();
    });
    // Writes the last, partly filled batch; with nothing pending it does nothing.
    anotar();
    return hecho;
}

int ordenCompactar(const std::vector<std::string_view>& arguments) {
    if (arguments.size() != 2) {
        std::cerr << "pizarra-board: compact takes a board to read and one to write\n"
                     "Usage: pizarra-board compact FROM TO\n";
        return 2;
    }
    try {
        const auto from = abrirPizarra(std::string(arguments[0]), true);
        const auto to = abrirPizarra(std::string(arguments[1]), false);
        // An empty first piece means the target holds nothing yet.
        if (!to->abrirParaLeer()->siguiente().empty()) {
            std::cerr << "pizarra-board: " << arguments[1] << " already holds figures; compact writes a new board\n";
            return 1;
        }
        const Compactado hecho = compactar(*from, *to);
        std::cout << hecho.quedan << " lines kept, " << hecho.removidas << " removed, " << hecho.borrados
                  << " removals left out, ";
        if (hecho.reposiciones > 0) std::cout << hecho.reposiciones << " restorations left out, ";
        std::cout << "from " << from->nombre() << " to " << to->nombre() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pizarra-board: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace tools
