// The board as the bridge holds it, read from the board itself: every line
// in order, with what its removals took. A page that opens is given what is
// still on the board at one moment (removals applied, removal lines left
// out), then every line after that moment as it was stored, removals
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

class Tablero {
public:
    // Lines longer than this are kept cut to it: the page shows their start.
    static constexpr std::size_t lineaMaxima = std::size_t{1} << 20;

    // Appends whole lines, each followed by one LF.
    void anadir(std::string_view enteras);
    // A new era: every line is gone.
    void vaciar();

    std::size_t lineas() const { return indice.size(); }
    std::uint64_t era() const { return eraActual; }
    std::size_t bytes() const { return texto.size(); }

    // A piece of what a page is sent, and where the next one begins.
    struct Trozo {
        std::string texto;     // whole lines, each with its LF
        std::size_t hasta;     // the index after the last line looked at
        bool cortada = false;  // `texto` is one line that was cut
    };
    // The lines from `desde` on that are still there at `momento` (a count
    // of lines), removal lines left out, up to about `tope` bytes; a cut
    // line comes alone.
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
        std::uint32_t quitada;   // the index of the removal that took it, or `nunca`
        std::uint32_t anterior;  // the line before it with the same fingerprint, or `nunca`
        bool borrado;            // a removal line
        bool cortada;
    };

    void anadirLinea(std::string_view linea);
    void aplicar(std::string_view linea, std::uint32_t indiceDelBorrado);
    void quitarConHuella(std::uint64_t huella, std::uint32_t indiceDelBorrado);
    void quitarTodo(std::uint32_t indiceDelBorrado);
    std::size_t primeraTrasVaciado(std::size_t momento) const;
    template <typename Incluir>
    Trozo juntar(std::size_t desde, std::size_t hasta, std::size_t tope, Incluir incluir) const;

    std::string texto;            // every line with its LF, in order
    std::vector<Entrada> indice;  // one for each line
    // The newest line with each fingerprint that may still be there.
    std::unordered_map<std::uint64_t, std::uint32_t> ultimaConHuella;
    std::vector<std::size_t> vaciados;  // the indexes of `borrar todo` lines, in order
    std::size_t vivasDesdeVaciado = 0;  // where the last `borrar todo` began to take
    std::uint64_t eraActual = 0;
    mutable std::shared_ptr<const Trozo> ultimoCompartido;  // the last piece shared, while no line came
    mutable std::size_t desdeCompartido = 0;
};
