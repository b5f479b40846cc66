#include "process/Parada.h"

#include <csignal>
#include <cstdlib>

#include <pthread.h>
#include <sys/signalfd.h>

#include "common/IOError.h"
#include "process/Notificacion.h"
#include "common/Reloj.h"

namespace {

sigset_t senalesDeParada() {
    sigset_t senales;
    sigemptyset(&senales);
    for (const int senal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&senales, senal);
    return senales;
}

Fd abrirSenal() {
    const sigset_t parada = senalesDeParada();
    Fd senal(::signalfd(-1, &parada, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!senal.valid()) throw ioError("signalfd");
    return senal;
}

}  // namespace

void Parada::bloquearSenales() noexcept {
    const sigset_t parada = senalesDeParada();
    ::pthread_sigmask(SIG_BLOCK, &parada, nullptr);
}

Parada::Parada() : senal(abrirSenal()) {}

Parada::Pendiente::Pendiente(Parada& parada) : parada(parada) {
    WaitGuard guard(parada.lock);
    while (parada.cerrada) parada.cambio.wait(guard.forWaiting());
    ++parada.pendientes;
}

Parada::Pendiente::~Pendiente() {
    const Guard guard(parada.lock);
    if (--parada.pendientes == 0 && parada.cerrada) parada.cambio.notify_all();
}

void Parada::parar() {
    avisarSistema("STOPPING=1");
    std::_Exit(cerrarElPaso() ? EXIT_SUCCESS : salidaConFigurasPendientes);
}

bool Parada::cerrarElPaso() {
    const auto plazo = Reloj::now() + espera;
    WaitGuard guard(lock);
    cerrada = true;
    while (pendientes > 0)
        if (cambio.wait_until(guard.forWaiting(), plazo) == std::cv_status::timeout) return pendientes == 0;
    return true;
}
