// The board as the bridge holds it, read from the board itself: every line
// in order, with what its removals took and what their takings back gave
// back. A page that opens is given what is still on the board at one moment
// (removals and takings back applied, their lines left out), then every
// line after that moment as it was stored, removals and takings back
// included, which the page applies as they come: both read the same
// language, so both end with the same board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tools {
struct Borrado;
}

namespace web {

class Tablero {
public:
    // Lines longer than this are kept cut to it: the page shows their start.
    static constexpr std::size_t lineaMaxima = std::size_t{1} << 20;

    // Appends whole lines, each followed by one LF.
    void anadir(std::string_view enteras);
    // A new era: every line is gone.
    void vaciar();

    std::size_t lineas() const { return indice.size(); }
    // Pages begin the board again when it changes: at a new board, and when
    // a taking back gives back lines a page may never have been sent (it
    // opened after their removal, so it cannot apply it).
    std::uint64_t era() const { return eraActual; }
    std::size_t bytes() const { return texto.size(); }

    // A piece of what a page is sent, and where the next one begins.
    struct Trozo {
        std::string texto;     // whole lines, each with its LF
        std::size_t hasta;     // the index after the last line looked at
        bool cortada = false;  // `texto` is one line that was cut
    };
    // The lines from `desde` on that are still there at `momento` (a count
    // of lines), removal and `reponer` lines left out, up to about `tope`
    // bytes; a cut line comes alone. A page is given the board at
    // `momento`: should a taking back stored since give back what a removal
    // before it took, the era changes.
    Trozo vivas(std::size_t desde, std::size_t momento, std::size_t tope) const;
    // Every line from `desde` on as stored, up to about `tope` bytes; a cut
    // line comes alone.
    Trozo todas(std::size_t desde, std::size_t tope) const;
    // The same, shared: pages that follow the board at the same line are
    // handed one copy.
    std::shared_ptr<const Trozo> todasCompartidas(std::size_t desde, std::size_t tope) const;

    // The text of line `i`, without its LF.
    std::string_view linea(std::size_t i) const;

private:
    static constexpr std::uint32_t nunca = std::numeric_limits<std::uint32_t>::max();

    struct Entrada {
        std::uint64_t inicio;    // in `texto`
        std::uint32_t largo;     // without the LF
        std::uint32_t quitada;   // the index of the removal that first took it, or `nunca`
        std::uint32_t anterior;  // the line before it with the same fingerprint, or `nunca`
        bool accion;             // a removal or a taking back: never on the board itself
        bool cortada;
        bool repuesta;  // given back at least once: what came after its first removal is in `historia`
    };
    // A removal line and what it took.
    struct Toma {
        std::uint32_t linea;
        std::uint32_t desde;     // its lines in `tomadas` begin here and end where the next removal's begin
        std::uint32_t anterior;  // the removal before it with the same fingerprint, or `nunca`
        bool vigente;            // not taken back
    };
    // A taking back that gave lines back.
    struct Vuelta {
        std::uint32_t linea;    // the `reponer` line
        std::uint32_t borrado;  // the removal line it took back
        std::uint32_t desde;    // the lowest line given back by it or by another since the clear before it
    };

    void anadirLinea(std::string_view linea);
    void borrar(const tools::Borrado& borrado, std::uint64_t huellaPropia, std::uint32_t i);
    void quitar(std::uint32_t linea, std::uint32_t indiceDelBorrado);
    void quitarConHuella(std::uint64_t huella, std::uint32_t indiceDelBorrado);
    void quitarTodo(std::uint32_t indiceDelBorrado);
    void reponer(std::uint64_t huella, std::uint32_t indiceDeLaVuelta);
    void devolver(std::uint32_t linea, std::uint32_t indiceDeLaVuelta);
    bool presente(std::uint32_t i) const;
    bool presenteEn(const Entrada& e, std::size_t i, std::size_t momento) const;
    std::size_t primeraViva(std::size_t momento) const;
    void servido(std::size_t momento) const;
    template <typename Incluir>
    Trozo juntar(std::size_t desde, std::size_t hasta, std::size_t tope, Incluir incluir) const;

    std::string texto;            // every line with its LF, in order
    std::vector<Entrada> indice;  // one for each line
    // The lines with one fingerprint: each links to the one before it.
    struct Cadena {
        std::uint32_t ultima;  // the newest
        std::uint32_t cabeza;  // the newest that may still be there, or `nunca`
    };
    std::unordered_map<std::uint64_t, Cadena> conHuella;
    // What came to a line given back, after its first removal: givings back
    // and removals in turn, as the indexes of their lines.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> historia;
    std::vector<Toma> tomas;             // every removal, in order
    std::vector<std::uint32_t> tomadas;  // the lines each took, removal after removal
    // The newest removal (in `tomas`) with each fingerprint that may still be in effect.
    std::unordered_map<std::uint64_t, std::uint32_t> ultimaTomaConHuella;
    std::vector<Vuelta> vueltas;                            // in order
    std::vector<std::size_t> vaciados;                      // the indexes of `borrar todo` lines, in order
    std::size_t vivasDesde = 0;                             // no line before it is there
    mutable std::uint64_t eraActual = 0;                    // changed by vivas too, for a page that could not follow
    mutable std::size_t momentoServido = 0;                 // the newest moment a page was given the board at
    mutable std::shared_ptr<const Trozo> ultimoCompartido;  // the last piece shared, while no line came
    mutable std::size_t desdeCompartido = 0;
};

}  // namespace web
