#include "process/Parada.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "common/IOError.h"
#include "common/Clock.h"
#include "process/Notificacion.h"

namespace {

sigset_t senalesDeParadaComoConjunto() {
    sigset_t senales;
    sigemptyset(&senales);
    for (const int senal : senalesDeParada) sigaddset(&senales, senal);
    return senales;
}

Fd abrirSenal() {
    const sigset_t parada = senalesDeParadaComoConjunto();
    Fd senal(::signalfd(-1, &parada, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!senal.valid()) throw ioError("signalfd");
    return senal;
}

Fd abrirPedido() {
    Fd pedido(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!pedido.valid()) throw ioError("eventfd");
    return pedido;
}

}  // namespace

void Parada::bloquearSenales() noexcept {
    const sigset_t parada = senalesDeParadaComoConjunto();
    ::pthread_sigmask(SIG_BLOCK, &parada, nullptr);
}

Parada::Parada(bool pedible) : senal(abrirSenal()), pedido(pedible ? abrirPedido() : Fd()) {}

void Parada::pedir() noexcept {
    const std::uint64_t uno = 1;
    [[maybe_unused]] const auto escrito = ::write(pedido.get(), &uno, sizeof uno);
}

Parada::Pendiente::Pendiente(Parada& parada) : parada(parada) {
    WaitGuard guard(parada.lock);
    while (parada.cerrada) parada.cambio.wait(guard.forWaiting());
    ++parada.pendientes;
}

Parada::Pendiente::~Pendiente() {
    const Guard guard(parada.lock);
    if (--parada.pendientes == 0 && parada.cerrada) parada.cambio.notify_all();
}

void Parada::run() {
    esperarSenal();
    parar();
}

// Only a signal, or pedir(), makes a descriptor readable; poll passes over
// the request's when there is none. A wait the system refuses for good
// (poll fails with anything but EINTR) could never bring the stop later:
// the server then stops at once, in order, rather than run on deaf to it.
void Parada::esperarSenal() const noexcept {
    pollfd listos[] = {{senal.get(), POLLIN, 0}, {pedido.get(), POLLIN, 0}};
    while (::poll(listos, 2, -1) < 0 && errno == EINTR) {}
}

void Parada::parar() {
    avisarSistema("STOPPING=1");
    std::_Exit(cerrarElPaso() ? EXIT_SUCCESS : salidaConFigurasPendientes);
}

bool Parada::cerrarElPaso() {
    const auto plazo = Clock::now() + espera;
    WaitGuard guard(lock);
    cerrada = true;
    while (pendientes > 0)
        if (cambio.wait_until(guard.forWaiting(), plazo) == std::cv_status::timeout) return pendientes == 0;
    return true;
}
