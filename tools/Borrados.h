// Which lines of a board are still there once its removals are applied: a
// removal takes, for each fingerprint it names, the newest earlier line
// with that fingerprint still there (so that a line drawn twice needs two),
// or every earlier line for `borrar todo`. A removal is never itself on
// the board, and never removed.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

class Borrados {
public:
    // The board's next line.
    void linea(std::string_view texto);
    // Whether line `i` (from 0) is still there.
    bool queda(std::size_t i) const { return !quitada[i]; }
    std::size_t lineas() const { return quitada.size(); }
    std::uint64_t removidas = 0;  // lines a removal took
    std::uint64_t borrados = 0;   // the removals

private:
    std::vector<bool> quitada;  // removed, or a removal
    // The lines still there with each fingerprint, oldest first.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> porHuella;
};
