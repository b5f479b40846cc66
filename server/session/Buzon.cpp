#include "session/Buzon.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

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
// is readable exactly while the mailbox is raised: no wake-up is lost and
// none comes for a mailbox already lowered. Neither call can block: the
// counter only ever holds 0 or 1.
void Buzon::poner(Reloj::time_point tomada) {
    const Guard guard(lock);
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

void Buzon::tomar() {
    const Guard guard(lock);
    if (cambiosOtrosHilos.exchange(false)) {
        std::uint64_t cuenta = 0;
        [[maybe_unused]] const auto leido = ::read(avisoCorreo.get(), &cuenta, sizeof cuenta);
    }
}
