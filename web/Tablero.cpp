#include "Tablero.h"

#include <algorithm>
#include <variant>

#include "Figuras.h"

namespace {

bool pareceBorrado(std::string_view linea) {
    const std::size_t inicio = linea.find_first_not_of(" \t");
    return inicio != std::string_view::npos && linea.substr(inicio).starts_with("borrar");
}

}  // namespace

void Tablero::anadir(std::string_view enteras) {
    while (!enteras.empty()) {
        const std::size_t fin = enteras.find('\n');
        if (fin == std::string_view::npos) return;
        anadirLinea(enteras.substr(0, fin));
        enteras.remove_prefix(fin + 1);
    }
}

void Tablero::anadirLinea(std::string_view linea) {
    const auto i = static_cast<std::uint32_t>(indice.size());
    Entrada entrada{texto.size(), 0, nunca, nunca, false, linea.size() > lineaMaxima};
    if (entrada.cortada) linea = linea.substr(0, lineaMaxima);
    entrada.largo = static_cast<std::uint32_t>(linea.size());
    texto.append(linea);
    texto.push_back('\n');
    if (pareceBorrado(linea) && !entrada.cortada && std::holds_alternative<Borrado>(leerLinea(linea))) {
        entrada.borrado = true;
        indice.push_back(entrada);
        aplicar(linea, i);
        return;
    }
    // A cut line is never a removal's to take: its fingerprint is unknown.
    if (!entrada.cortada) {
        auto [ultima, nueva] = ultimaConHuella.try_emplace(huella(linea), i);
        if (!nueva) {
            entrada.anterior = ultima->second;
            ultima->second = i;
        }
    }
    indice.push_back(entrada);
}

void Tablero::aplicar(std::string_view linea, std::uint32_t indiceDelBorrado) {
    const Borrado borrado = std::get<Borrado>(leerLinea(linea));
    if (borrado.todo) return quitarTodo(indiceDelBorrado);
    for (const std::uint64_t h : borrado.huellas) quitarConHuella(h, indiceDelBorrado);
}

// The chain of a fingerprint runs from its newest line back; the lines a
// clear took stay in it until a removal walks past them, once.
void Tablero::quitarConHuella(std::uint64_t h, std::uint32_t indiceDelBorrado) {
    const auto ultima = ultimaConHuella.find(h);
    if (ultima == ultimaConHuella.end()) return;
    std::uint32_t i = ultima->second;
    while (i != nunca && indice[i].quitada != nunca) i = indice[i].anterior;
    if (i == nunca) {
        ultimaConHuella.erase(ultima);
        return;
    }
    indice[i].quitada = indiceDelBorrado;
    if (indice[i].anterior == nunca)
        ultimaConHuella.erase(ultima);
    else
        ultima->second = indice[i].anterior;
}

// Every line before the last clear was taken by it or earlier, so each
// clear walks only the lines since the one before.
void Tablero::quitarTodo(std::uint32_t indiceDelBorrado) {
    for (std::size_t i = vivasDesdeVaciado; i < indiceDelBorrado; ++i) {
        Entrada& e = indice[i];
        if (!e.borrado && e.quitada == nunca) e.quitada = indiceDelBorrado;
    }
    vivasDesdeVaciado = indiceDelBorrado;
    vaciados.push_back(indiceDelBorrado);
}

void Tablero::vaciar() {
    std::string().swap(texto);
    std::vector<Entrada>().swap(indice);
    ultimaConHuella = {};
    std::vector<std::size_t>().swap(vaciados);
    vivasDesdeVaciado = 0;
    ultimoCompartido.reset();
    ++eraActual;
}

std::string_view Tablero::linea(std::size_t i) const {
    const Entrada& e = indice[i];
    return std::string_view(texto).substr(e.inicio, e.largo);
}

// Lines before the last clear that comes before `momento` are gone at it.
std::size_t Tablero::primeraTrasVaciado(std::size_t momento) const {
    const auto despues = std::lower_bound(vaciados.begin(), vaciados.end(), momento);
    return despues == vaciados.begin() ? 0 : *std::prev(despues) + 1;
}

template <typename Incluir>
Tablero::Trozo Tablero::juntar(std::size_t desde, std::size_t hasta, std::size_t tope, Incluir incluir) const {
    Trozo trozo{{}, desde};
    std::size_t i = desde;
    for (; i < hasta; ++i) {
        const Entrada& e = indice[i];
        if (!incluir(e)) continue;
        if (e.cortada || trozo.texto.size() + e.largo + 1 > tope) {
            if (!trozo.texto.empty()) break;
            trozo.cortada = e.cortada;
            trozo.texto.assign(texto, e.inicio, std::size_t{e.largo} + 1);
            ++i;
            break;
        }
        trozo.texto.append(texto, e.inicio, std::size_t{e.largo} + 1);
    }
    trozo.hasta = i;
    return trozo;
}

Tablero::Trozo Tablero::vivas(std::size_t desde, std::size_t momento, std::size_t tope) const {
    momento = std::min(momento, indice.size());
    desde = std::max(desde, primeraTrasVaciado(momento));
    return juntar(desde, momento, tope, [momento](const Entrada& e) { return !e.borrado && e.quitada >= momento; });
}

Tablero::Trozo Tablero::todas(std::size_t desde, std::size_t tope) const {
    return juntar(desde, indice.size(), tope, [](const Entrada&) { return true; });
}

std::shared_ptr<const Tablero::Trozo> Tablero::todasCompartidas(std::size_t desde, std::size_t tope) const {
    const bool vale = ultimoCompartido && desdeCompartido == desde &&
                      (ultimoCompartido->hasta == indice.size() || ultimoCompartido->texto.size() * 2 > tope ||
                       ultimoCompartido->cortada);
    if (!vale) {
        ultimoCompartido = std::make_shared<const Trozo>(todas(desde, tope));
        desdeCompartido = desde;
    }
    return ultimoCompartido;
}
