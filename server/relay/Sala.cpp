#include "relay/Sala.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

Fd nuevoAviso() {
    Fd aviso(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!aviso.valid()) throw std::runtime_error(std::string("eventfd: ") + std::generic_category().message(errno));
    return aviso;
}

// A figure as new as the newest one replaces it: the later post wins
// between two of the same order.
bool masNueva(const Figura& figura, const Figura& que) { return !que || !(figura->orden < que->orden); }

}  // namespace

Sala::Puesto::Puesto(Clock::duration periodo) : pausa(periodo), buzon(nuevoAviso()) {}

std::optional<Clock::time_point> Sala::Puesto::correoHasta() const {
    if (!cambiosOtrosHilos.load()) return std::nullopt;
    const Guard guard(lock);
    return pausa.finTras(llegada);
}

// The descriptor changes state only under the lock, with the flag, so it
// is readable exactly while the mailbox is raised: no wake-up is lost and
// none comes for a mailbox already lowered. Neither call can block: the
// counter only ever holds 0 or 1. A mailbox already raised keeps the
// earlier time.
void Sala::Puesto::poner(Clock::time_point tomada) {
    const Guard guard(lock);
    if (cambiosOtrosHilos) return;
    llegada = tomada;
    cambiosOtrosHilos = true;
    const std::uint64_t uno = 1;
    [[maybe_unused]] const auto escrito = ::write(buzon.get(), &uno, sizeof uno);
}

void Sala::Puesto::vaciar() {
    const Guard guard(lock);
    if (cambiosOtrosHilos.exchange(false)) {
        std::uint64_t cuenta = 0;
        [[maybe_unused]] const auto leido = ::read(buzon.get(), &cuenta, sizeof cuenta);
    }
}

void Sala::entrar(Puesto& puesto) {
    puesto.vaciar();
    const Guard guard(lock);
    puesto.visto = posts.load();
    apuntar(puesto);
}

void Sala::salir(Puesto& puesto) {
    puesto.pausa.suspender();
    puesto.vaciar();
    const Guard guard(puesto.lock);
    puesto.stringCambios.reset();
}

// Posted and looked at under one lock with the list of those asleep: a
// session that lists itself either sees the post or is woken for it.
void Sala::mandarCambios(Puesto& remitente, Figura figura) {
    if (!figura) return;
    {
        const Guard guard(remitente.lock);
        remitente.stringCambios = figura;
    }
    bool despertarAlRelevo = false;
    {
        const Guard guard(lock);
        if (!guardar({std::move(figura), &remitente, posts.load() + 1})) return;
        posts.store(posts.load() + 1);
        if (!apuntados.empty() && !novedad) {
            novedad = Clock::now();
            despertarAlRelevo = true;
        }
    }
    if (despertarAlRelevo) {
        novedades.fetch_add(1);
        novedades.notify_one();
    }
}

bool Sala::guardar(Reciente nueva) {
    if (masNueva(nueva.figura, primera.figura)) {
        if (primera.remitente != nueva.remitente) segunda = std::move(primera);
        primera = std::move(nueva);
        return true;
    }
    if (primera.remitente != nueva.remitente && masNueva(nueva.figura, segunda.figura)) {
        segunda = std::move(nueva);
        return true;
    }
    return false;  // older than the newest of its own sender's and of every other's
}

Figura Sala::tomar(Puesto& puesto) {
    puesto.vaciar();
    const Guard guard(lock);
    const std::uint64_t antes = std::exchange(puesto.visto, posts.load());
    for (const Reciente* reciente : {&primera, &segunda})
        if (reciente->figura && reciente->remitente != &puesto && reciente->numero > antes) return reciente->figura;
    return nullptr;
}

bool Sala::dormir(Puesto& puesto) {
    const Guard guard(lock);
    apuntar(puesto);
    return posts.load() != puesto.visto;
}

void Sala::apuntar(Puesto& puesto) {
    if (puesto.apuntado.exchange(true)) return;  // listed already
    apuntados.push_back({&puesto, {}});
}

Figura Sala::leerCambios(const Puesto& puesto) {
    const Guard guard(puesto.lock);
    return puesto.stringCambios;
}

// Raising a thousand mailboxes takes some milliseconds: those whose
// clients' pauses end first are raised first, so that none is raised
// after its pause has ended.
bool Sala::despertar() {
    // Read before the pass: a post during it changes the count, and
    // esperar() returns at once.
    vistas = novedades.load();
    Clock::time_point tomada;
    despiertos.clear();
    {
        const Guard guard(lock);
        if (!novedad) return false;
        tomada = *std::exchange(novedad, std::nullopt);
        despiertos.swap(apuntados);
        for (const Dormido& dormido : despiertos) dormido.puesto->apuntado = false;
    }
    for (Dormido& dormido : despiertos) dormido.entrega = dormido.puesto->pausa.finTras(tomada);
    std::sort(despiertos.begin(), despiertos.end(),
              [](const Dormido& a, const Dormido& b) { return a.entrega < b.entrega; });
    for (const Dormido& dormido : despiertos) dormido.puesto->poner(tomada);
    return true;
}
