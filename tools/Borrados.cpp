/*
 * Decides in one pass which lines of a board its removals take, keeping for each fingerprint the
 * indexes still there.
 */
#include "Borrados.h"

#include <variant>

#include "Figuras.h"

void Borrados::linea(std::string_view texto) {
    const Linea leida = leerLinea(texto);
    const Borrado* borrado = std::get_if<Borrado>(&leida);
    if (!borrado) {
        porHuella[huella(texto)].push_back(quitada.size());
        quitada.push_back(false);
        return;
    }
    ++borrados;
    quitada.push_back(true);
    if (borrado->todo) {
        for (const auto& [h, indices] : porHuella) removidas += indices.size();
        for (const auto& [h, indices] : porHuella)
            for (const std::size_t i : indices) quitada[i] = true;
        porHuella.clear();
        return;
    }
    for (const std::uint64_t h : borrado->huellas) {
        const auto it = porHuella.find(h);
        if (it == porHuella.end()) continue;
        quitada[it->second.back()] = true;
        ++removidas;
        it->second.pop_back();
        if (it->second.empty()) porHuella.erase(it);
    }
}
