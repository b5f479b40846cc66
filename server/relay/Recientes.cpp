#include "relay/Recientes.h"

#include <utility>

namespace {

// A figure as new as the newest one replaces it: the later post wins
// between two of the same order.
bool masNueva(const Figura& figura, const Figura& que) { return !que || !(figura->orden < que->orden); }

}  // namespace

void Recientes::mandarCambios(Figura figura, const Ultima* remitente) {
    if (!figura) return;
    const Guard guard(lock);
    Reciente nueva{std::move(figura), remitente, posts.load() + 1};
    if (masNueva(nueva.figura, primera.figura)) {
        if (primera.remitente != remitente) segunda = std::move(primera);
        primera = std::move(nueva);
    } else if (primera.remitente != remitente && masNueva(nueva.figura, segunda.figura)) {
        segunda = std::move(nueva);
    } else {
        return;  // older than the newest of its own sender's and of every other's
    }
    posts.store(posts.load() + 1);
}

std::optional<Recientes::Reciente> Recientes::tomar(const Ultima* propia, std::uint64_t& visto) const {
    const Guard guard(lock);
    const std::uint64_t antes = visto;
    visto = posts.load();
    for (const Reciente* reciente : {&primera, &segunda})
        if (reciente->figura && reciente->remitente != propia && reciente->numero > antes) return *reciente;
    return std::nullopt;
}
