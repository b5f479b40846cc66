/*
 * Replays a board line by line and tracks which lines are taken away. Plain lines are indexed by
 * hash; a removal moves indices from there into its own record, and taking it back returns them.
 * Lines must be fed in board order, since a line's index is its position and a removal reaches
 * only lines before it.
 */
#include "Borrados.h"

#include <algorithm>
#include <variant>

#include "Figuras.h"

namespace tools {

void Borrados::linea(std::string_view texto) {
    const Linea leida = leerLinea(texto);
    const std::uint64_t h = huella(texto);
    const std::size_t i = quitada.size();
    huellas.push_back(h);
    if (const Reposicion* reposicion = std::get_if<Reposicion>(&leida)) {
        ++reposiciones;
        quitada.push_back(true);
        reponer(reposicion->huella);
        return;
    }
    const Borrado* borrado = std::get_if<Borrado>(&leida);
    if (!borrado) {
        porHuella[h].push_back(i);
        quitada.push_back(false);
        return;
    }
    ++borrados;
    quitada.push_back(true);
    hechas.push_back({i, {}, false});
    if (borrado->todo)
        tomarTodo(hechas.back());
    else
        for (const std::uint64_t nombrada : borrado->huellas) tomar(nombrada, hechas.back());
    // Filed under the hash of the removal's own line, which is how a later restoration names it.
    vigentes[h].push_back(hechas.size() - 1);
}

const Borrados::Retirada* Borrados::aReponer(std::uint64_t h) const {
    const auto it = vigentes.find(h);
    return it == vigentes.end() ? nullptr : &hechas[it->second.back()];
}

void Borrados::quitar(std::size_t i, Retirada& por) {
    quitada[i] = true;
    por.tomadas.push_back(i);
    ++removidas;
}

void Borrados::tomar(std::uint64_t h, Retirada& por) {
    const auto it = porHuella.find(h);
    if (it == porHuella.end()) return;
    // Of equal lines the latest goes first: with copies at 2 and 5, 5 is taken, then 2.
    const std::size_t i = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) porHuella.erase(it);
    quitar(i, por);
}

void Borrados::tomarTodo(Retirada& por) {
    for (const auto& [h, indices] : porHuella)
        for (const std::size_t i : indices) quitar(i, por);
    porHuella.clear();
    // The walk gives indices grouped by hash; sorting puts them in board order.
    std::sort(por.tomadas.begin(), por.tomadas.end());
}

// Every line the removal took is still taken by it alone: a removal takes
// only lines that are there, and only its own taking back gives them back.
void Borrados::reponer(std::uint64_t h) {
    const auto it = vigentes.find(h);
    if (it == vigentes.end()) return;
    Retirada& retirada = hechas[it->second.back()];
    it->second.pop_back();
    if (it->second.empty()) vigentes.erase(it);
    retirada.repuesta = true;
    for (const std::size_t i : retirada.tomadas) {
        quitada[i] = false;
        --removidas;
        std::vector<std::size_t>& conHuella = porHuella[huellas[i]];
        // Kept ascending so that tomar still finds the latest at the back: 5 going back among 2
        // and 7 gives 2, 5, 7.
        conHuella.insert(std::upper_bound(conHuella.begin(), conHuella.end(), i), i);
    }
}

}  // namespace tools
