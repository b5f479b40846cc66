#include "session/Buzon.h"

#include <cerrno>
#include <cstdint>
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

}  // namespace

Buzon::Buzon() : avisoCorreo(nuevoAviso()) {}

// The descriptor changes state only under the lock, with the flag, so it
// is readable exactly while the slot is full: no wake-up is lost and none
// comes for a slot already emptied. Neither call can block: the counter
// only ever holds 0 or 1.
// An older figure never replaces a newer one: the relay posts in the
// order of the pool, not in the order the figures were stored.
void Buzon::poner(Figura figura, Reloj::time_point tomada) {
    const Guard guard(lock);
    if (cambiosOtrosHilos && stringOtrosHilos && figura && figura->orden < stringOtrosHilos->orden) return;
    stringOtrosHilos = std::move(figura);
    if (cambiosOtrosHilos) return;
    llegadaCorreo = tomada;
    cambiosOtrosHilos = true;
    const std::uint64_t uno = 1;
    [[maybe_unused]] const auto escrito = ::write(avisoCorreo.get(), &uno, sizeof uno);
}

Reloj::time_point Buzon::llegada() const {
    const Guard guard(lock);
    return llegadaCorreo;
}

Figura Buzon::tomar() {
    const Guard guard(lock);
    if (cambiosOtrosHilos.exchange(false)) {
        std::uint64_t cuenta = 0;
        [[maybe_unused]] const auto leido = ::read(avisoCorreo.get(), &cuenta, sizeof cuenta);
    }
    return std::move(stringOtrosHilos);
}
