#include "Tablero.h"

#include <algorithm>
#include <variant>

#include "Figuras.h"

namespace web {

namespace {

// Only a line that starts so is read as the language: the rest of the
// board is never parsed here.
bool pareceAccion(std::string_view linea) {
    const std::size_t inicio = linea.find_first_not_of(" \t");
    if (inicio == std::string_view::npos) return false;
    linea.remove_prefix(inicio);
    return linea.starts_with("borrar") || linea.starts_with("reponer");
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
    Entrada entrada{texto.size(), 0, nunca, nunca, false, linea.size() > lineaMaxima, false};
    if (entrada.cortada) linea = linea.substr(0, lineaMaxima);
    entrada.largo = static_cast<std::uint32_t>(linea.size());
    texto.append(linea);
    texto.push_back('\n');
    if (!entrada.cortada && pareceAccion(linea)) {
        const tools::Linea leida = tools::leerLinea(linea);
        const tools::Borrado* borrado = std::get_if<tools::Borrado>(&leida);
        const tools::Reposicion* reposicion = std::get_if<tools::Reposicion>(&leida);
        if (borrado || reposicion) {
            entrada.accion = true;
            indice.push_back(entrada);
            if (borrado)
                borrar(*borrado, tools::huella(linea), i);
            else
                reponer(reposicion->huella, i);
            return;
        }
    }
    // A cut line is never a removal's to take: its fingerprint is unknown.
    if (!entrada.cortada) {
        auto [cadena, nueva] = conHuella.try_emplace(tools::huella(linea), Cadena{i, i});
        if (!nueva) {
            entrada.anterior = cadena->second.ultima;
            cadena->second = {i, i};
        }
    }
    indice.push_back(entrada);
}

void Tablero::borrar(const tools::Borrado& borrado, std::uint64_t huellaPropia, std::uint32_t i) {
    const auto t = static_cast<std::uint32_t>(tomas.size());
    Toma toma{i, static_cast<std::uint32_t>(tomadas.size()), nunca, true};
    auto [ultima, nueva] = ultimaTomaConHuella.try_emplace(huellaPropia, t);
    if (!nueva) {
        toma.anterior = ultima->second;
        ultima->second = t;
    }
    tomas.push_back(toma);
    if (borrado.todo) return quitarTodo(i);
    for (const std::uint64_t h : borrado.huellas) quitarConHuella(h, i);
}

bool Tablero::presente(std::uint32_t i) const {
    const Entrada& e = indice[i];
    return e.quitada == nunca || (e.repuesta && historia.at(i).size() % 2 == 1);
}

void Tablero::quitar(std::uint32_t linea, std::uint32_t indiceDelBorrado) {
    Entrada& e = indice[linea];
    if (e.quitada == nunca)
        e.quitada = indiceDelBorrado;
    else
        historia[linea].push_back(indiceDelBorrado);
    tomadas.push_back(linea);
}

// The chain of a fingerprint runs from its newest line back; the lines a
// clear took stay in it until a removal walks past them, once, and a line
// given back raises its head again.
void Tablero::quitarConHuella(std::uint64_t h, std::uint32_t indiceDelBorrado) {
    const auto cadena = conHuella.find(h);
    if (cadena == conHuella.end()) return;
    std::uint32_t i = cadena->second.cabeza;
    while (i != nunca && !presente(i)) i = indice[i].anterior;
    if (i != nunca) quitar(i, indiceDelBorrado);
    cadena->second.cabeza = i == nunca ? nunca : indice[i].anterior;
}

// No line before `vivasDesde` is there, so each clear walks only the lines
// since the one before, and those given back since.
void Tablero::quitarTodo(std::uint32_t indiceDelBorrado) {
    for (std::size_t i = vivasDesde; i < indiceDelBorrado; ++i) {
        const auto linea = static_cast<std::uint32_t>(i);
        if (!indice[linea].accion && presente(linea)) quitar(linea, indiceDelBorrado);
    }
    vivasDesde = indiceDelBorrado;
    vaciados.push_back(indiceDelBorrado);
}

// Every line the removal took is still taken by it alone: a removal takes
// only lines that are there, and only its own taking back gives them back.
void Tablero::reponer(std::uint64_t h, std::uint32_t indiceDeLaVuelta) {
    const auto ultima = ultimaTomaConHuella.find(h);
    if (ultima == ultimaTomaConHuella.end()) return;
    std::uint32_t t = ultima->second;
    while (t != nunca && !tomas[t].vigente) t = tomas[t].anterior;
    if (t == nunca) {
        ultimaTomaConHuella.erase(ultima);
        return;
    }
    Toma& toma = tomas[t];
    toma.vigente = false;
    if (toma.anterior == nunca)
        ultimaTomaConHuella.erase(ultima);
    else
        ultima->second = toma.anterior;
    const std::size_t fin = t + 1 < tomas.size() ? tomas[t + 1].desde : tomadas.size();
    std::uint32_t menor = nunca;
    for (std::size_t k = toma.desde; k < fin; ++k) {
        devolver(tomadas[k], indiceDeLaVuelta);
        menor = std::min(menor, tomadas[k]);
    }
    if (menor == nunca) return;
    vivasDesde = std::min<std::size_t>(vivasDesde, menor);
    const bool trasVaciado = !vueltas.empty() && (vaciados.empty() || vueltas.back().linea > vaciados.back());
    vueltas.push_back({indiceDeLaVuelta, toma.linea, trasVaciado ? std::min(menor, vueltas.back().desde) : menor});
    // A page given the board after the removal holds neither it nor what it took.
    if (toma.linea < momentoServido) ++eraActual;
}

void Tablero::devolver(std::uint32_t linea, std::uint32_t indiceDeLaVuelta) {
    Entrada& e = indice[linea];
    e.repuesta = true;
    historia[linea].push_back(indiceDeLaVuelta);
    if (e.cortada) return;
    std::uint32_t& cabeza = conHuella.at(tools::huella(this->linea(linea))).cabeza;
    if (cabeza == nunca || cabeza < linea) cabeza = linea;
}

void Tablero::vaciar() {
    std::string().swap(texto);
    std::vector<Entrada>().swap(indice);
    conHuella = {};
    historia = {};
    std::vector<Toma>().swap(tomas);
    std::vector<std::uint32_t>().swap(tomadas);
    ultimaTomaConHuella = {};
    std::vector<Vuelta>().swap(vueltas);
    std::vector<std::size_t>().swap(vaciados);
    vivasDesde = 0;
    momentoServido = 0;
    ultimoCompartido.reset();
    ++eraActual;
}

std::string_view Tablero::linea(std::size_t i) const {
    const Entrada& e = indice[i];
    return std::string_view(texto).substr(e.inicio, e.largo);
}

// Taken first at `quitada`, then given back and taken again in turn.
bool Tablero::presenteEn(const Entrada& e, std::size_t i, std::size_t momento) const {
    if (e.quitada >= momento) return true;
    if (!e.repuesta) return false;
    const std::vector<std::uint32_t>& despues = historia.at(static_cast<std::uint32_t>(i));
    return (std::lower_bound(despues.begin(), despues.end(), momento) - despues.begin()) % 2 == 1;
}

// Lines before the last clear that comes before `momento` are gone at it,
// but for those given back since.
std::size_t Tablero::primeraViva(std::size_t momento) const {
    const auto vaciado = std::lower_bound(vaciados.begin(), vaciados.end(), momento);
    if (vaciado == vaciados.begin()) return 0;
    std::size_t primera = *std::prev(vaciado) + 1;
    const auto vuelta = std::lower_bound(vueltas.begin(), vueltas.end(), momento,
                                         [](const Vuelta& v, std::size_t m) { return v.linea < m; });
    if (vuelta != vueltas.begin() && std::prev(vuelta)->linea > *std::prev(vaciado))
        primera = std::min<std::size_t>(primera, std::prev(vuelta)->desde);
    return primera;
}

// A page given the board at `momento` that a taking back stored since finds
// after the removal it takes back would never have what that removal took.
// The takings back since a page opened are few: a new era begins them all.
void Tablero::servido(std::size_t momento) const {
    momentoServido = std::max(momentoServido, momento);
    for (auto v = vueltas.rbegin(); v != vueltas.rend() && v->linea >= momento; ++v) {
        if (v->borrado < momento) {
            ++eraActual;
            return;
        }
    }
}

template <typename Incluir>
Tablero::Trozo Tablero::juntar(std::size_t desde, std::size_t hasta, std::size_t tope, Incluir incluir) const {
    Trozo trozo{{}, desde};
    std::size_t i = desde;
    for (; i < hasta; ++i) {
        const Entrada& e = indice[i];
        if (!incluir(e, i)) continue;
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
    servido(momento);
    desde = std::max(desde, primeraViva(momento));
    return juntar(desde, momento, tope,
                  [this, momento](const Entrada& e, std::size_t i) { return !e.accion && presenteEn(e, i, momento); });
}

Tablero::Trozo Tablero::todas(std::size_t desde, std::size_t tope) const {
    return juntar(desde, indice.size(), tope, [](const Entrada&, std::size_t) { return true; });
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

}  // namespace web
