// Which lines of a board are still there once its removals, and the
// takings back of removals, are applied: a removal takes, for each
// fingerprint it names, the newest earlier line with that fingerprint still
// there (so that a line drawn twice needs two), or every earlier line for
// `borrar todo`; `reponer` takes back the newest earlier removal with the
// fingerprint it names that is still in effect, and what that removal took
// is there again. Removals and takings back are never themselves on the
// board, and never taken.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tools {

class Borrados {
public:
    // A removal line, as the board holds it now.
    struct Retirada {
        std::size_t linea;                 // its index on the board, from 0
        std::vector<std::size_t> tomadas;  // the lines it took
        bool repuesta = false;             // taken back: what it took is there again
    };

    // The board's next line.
    void linea(std::string_view texto);
    // Whether line `i` (from 0) is still there.
    bool queda(std::size_t i) const { return !quitada[i]; }
    std::size_t lineas() const { return quitada.size(); }
    // Every removal line, in the board's order.
    const std::vector<Retirada>& retiradas() const { return hechas; }
    // The removal a `reponer` of `huella` would take back now, if any.
    const Retirada* aReponer(std::uint64_t huella) const;

    std::uint64_t removidas = 0;     // lines a removal took and still holds
    std::uint64_t borrados = 0;      // the removal lines
    std::uint64_t reposiciones = 0;  // the `reponer` lines

private:
    void quitar(std::size_t i, Retirada& por);
    void tomar(std::uint64_t huella, Retirada& por);
    void tomarTodo(Retirada& por);
    void reponer(std::uint64_t huella);

    std::vector<bool> quitada;           // taken, a removal or a taking back
    std::vector<std::uint64_t> huellas;  // each line's fingerprint
    std::vector<Retirada> hechas;
    // The lines still there with each fingerprint, oldest first.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> porHuella;
    // The removals still in effect with each fingerprint, as indexes of
    // `hechas`, oldest first.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> vigentes;
};

}  // namespace tools
