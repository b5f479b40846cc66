/*
 * Lists a board's removals and takes one back by appending a `reponer` line. Both commands read
 * the board once into a Leida, which pairs the removal state with the text of each removal line.
 * The listing formats that snapshot; the restoring command first has `rehusada` check the chosen
 * line against it, then appends. A `reponer` names a fingerprint and not a line, so the check must
 * make sure that it would reach the removal the operator chose.
 */
#include "Recuperar.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "Borrados.h"
#include "Figuras.h"
#include "Lineas.h"
#include "redis/PizarraElegida.h"

namespace tools {

namespace {

constexpr std::size_t huellasMostradas = 4;  // of a removal that names more, the rest is counted

// A board read once: its removals, and the text of each removal line.
struct Leida {
    // Its removals carry indexes from 0, which are the keys of `textos`; the operator sees and
    // types numbers from 1.
    Borrados borrados;
    std::unordered_map<std::size_t, std::string> textos;
};

Leida leer(Pizarra& pizarra) {
    Leida leida;
    cadaLinea(pizarra, [&](std::string_view linea) {
        // A line is known as a removal by the growth of the list, so the parsing rules stay in one
        // place. After the call its index is `lineas() - 1`.
        const std::size_t antes = leida.borrados.retiradas().size();
        leida.borrados.linea(linea);
        if (leida.borrados.retiradas().size() != antes) leida.textos.emplace(leida.borrados.lineas() - 1, linea);
    });
    return leida;
}

// `borrar todo`, or the fingerprints it names.
std::string clase(std::string_view linea) {
    // Expects a removal line: std::get throws on any other kind.
    const Borrado borrado = std::get<Borrado>(leerLinea(linea));
    if (borrado.todo) return "borrar todo";
    std::string texto = "borrar";
    for (std::size_t i = 0; i < borrado.huellas.size() && i < huellasMostradas; ++i)
        texto.append(" ").append(textoDeHuella(borrado.huellas[i]));
    if (borrado.huellas.size() > huellasMostradas)
        texto += " and " + std::to_string(borrado.huellas.size() - huellasMostradas) + " more";
    return texto;
}

// The page that sent it, PAGINA.NUMERO, or `-`.
std::string pagina(std::string_view linea) {
    for (std::size_t n = linea.find("n="); n != std::string_view::npos; n = linea.find("n=", n + 1)) {
        if (n > 0 && linea[n - 1] != ' ' && linea[n - 1] != '\t') continue;
        const std::size_t fin = linea.find_first_of(" \t", n);
        return std::string(linea.substr(n + 2, fin == std::string_view::npos ? fin : fin - n - 2));
    }
    return "-";
}

// A removal taken back still lists the lines it took, so the flag has to be checked before the
// size.
std::size_t tomadasAhora(const Borrados::Retirada& r) { return r.repuesta ? 0 : r.tomadas.size(); }

std::unique_ptr<Pizarra> abrir(std::string_view board, PizarraRedis::Uso uso) {
    return comoPizarra(elegirPizarra(std::string(board), SiNoExiste::rehusar, uso));
}

void tabla(const Leida& leida) {
    struct Fila {
        std::string linea, tomadas, repuesta, pagina, clase;
    };
    // The headings are the first row, so they take part in the column widths like any other.
    std::vector<Fila> filas{{"LINE", "TAKEN", "BACK", "PAGE", "REMOVAL"}};
    for (const Borrados::Retirada& r : leida.borrados.retiradas()) {
        const std::string& texto = leida.textos.at(r.linea);
        filas.push_back({std::to_string(r.linea + 1), std::to_string(tomadasAhora(r)), r.repuesta ? "yes" : "no",
                         pagina(texto), clase(texto)});
    }
    std::size_t ancho[4] = {};
    for (const Fila& f : filas) {
        // The last column is left out: nothing follows it, so it needs no padding.
        const std::string* columnas[4] = {&f.linea, &f.tomadas, &f.repuesta, &f.pagina};
        for (std::size_t c = 0; c < 4; ++c) ancho[c] = std::max(ancho[c], columnas[c]->size());
    }
    for (const Fila& f : filas) {
        std::string texto;
        const std::string* columnas[4] = {&f.linea, &f.tomadas, &f.repuesta, &f.pagina};
        for (std::size_t c = 0; c < 4; ++c)
            texto += *columnas[c] + std::string(ancho[c] - columnas[c]->size() + 2, ' ');
        std::cout << texto << f.clase << "\n";
    }
}

// Why `numero` (from 1) names no removal a `reponer` can take back now, or
// nothing when it does.
std::string rehusada(const Leida& leida, std::size_t numero, const Borrados::Retirada*& retirada) {
    const auto& todas = leida.borrados.retiradas();
    // The binary search relies on removals being in board order. `numero` must be at least 1, or
    // the subtraction would wrap; `ordenReponer` refuses 0 beforehand.
    const auto en = std::lower_bound(todas.begin(), todas.end(), numero - 1,
                                     [](const Borrados::Retirada& r, std::size_t i) { return r.linea < i; });
    if (numero > leida.borrados.lineas())
        return "the board has " + std::to_string(leida.borrados.lineas()) + " lines, no line " + std::to_string(numero);
    if (en == todas.end() || en->linea != numero - 1) return "line " + std::to_string(numero) + " is no removal";
    if (en->repuesta) return "the removal on line " + std::to_string(numero) + " was taken back already";
    const Borrados::Retirada* primera = leida.borrados.aReponer(huella(leida.textos.at(en->linea)));
    if (primera != &*en)
        return "line " + std::to_string(primera->linea + 1) + " holds the same removal, later: a reponer takes it " +
               "back first; restore line " + std::to_string(primera->linea + 1) + " before this one";
    // Points into `leida`, so it is valid only while that lives; on a refusal it is left as it
    // was.
    retirada = &*en;
    return {};
}

}  // namespace

int ordenRetiradas(const std::vector<std::string_view>& arguments) {
    if (arguments.size() != 1) {
        std::cerr << "pizarra-board: removals takes a board\nUsage: pizarra-board removals BOARD\n";
        return 2;
    }
    try {
        const auto pizarra = abrir(arguments[0], PizarraRedis::Uso::leer);
        const Leida leida = leer(*pizarra);
        if (leida.borrados.retiradas().empty())
            std::cout << pizarra->nombre() << " has no removals\n";
        else
            tabla(leida);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pizarra-board: " << error.what() << "\n";
        return 1;
    }
}

int ordenReponer(const std::vector<std::string_view>& arguments) {
    std::size_t numero = 0;
    // With a wrong argument count the view is empty and the parse fails harmlessly; the count
    // itself is tested below.
    const std::string_view linea = arguments.size() == 2 ? arguments[1] : std::string_view();
    const auto [fin, error] = std::from_chars(linea.data(), linea.data() + linea.size(), numero);
    // Requires the whole argument to be digits: for "7x" the parse stops at "x" and is refused.
    if (arguments.size() != 2 || error != std::errc() || fin != linea.data() + linea.size() || numero == 0) {
        std::cerr << "pizarra-board: restore takes a board and the number of a removal's line on it, from 1\n"
                     "Usage: pizarra-board restore BOARD LINE\n";
        return 2;
    }
    try {
        const auto pizarra = abrir(arguments[0], PizarraRedis::Uso::anotar);
        const Leida leida = leer(*pizarra);
        const Borrados::Retirada* retirada = nullptr;
        if (const std::string por = rehusada(leida, numero, retirada); !por.empty()) {
            std::cerr << "pizarra-board: " << por << "; nothing appended\n";
            return 1;
        }
        // The fingerprint is taken from the removal's full text, attributes included, just as
        // `rehusada` computed it.
        const std::string reposicion = "reponer " + textoDeHuella(huella(leida.textos.at(retirada->linea)));
        pizarra->anotar(reposicion + "\n", 1);
        // The snapshot predates the append, so the removal still counts as in effect and
        // `tomadasAhora` gives the number of lines that return.
        std::cout << reposicion << " appended to " << pizarra->nombre() << ": the removal on line " << numero
                  << " taken back, " << tomadasAhora(*retirada) << " lines on the board again\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pizarra-board: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace tools
