#include "process/Inactividad.h"

#include <exception>
#include <string>

#include "process/Consola.h"

Inactividad::Inactividad(Parada& parada, std::optional<std::chrono::seconds> periodo)
    : parada(parada), periodo(periodo) {}

void Inactividad::entrar() {
    WaitGuard guard(lock);
    while (cerrada) cambio.wait(guard.forWaiting());  // for the end of the process
    ++sesiones;
}

void Inactividad::salir() {
    const Guard guard(lock);
    if (--sesiones > 0) return;
    desde = Clock::now();
    cambio.notify_all();
}

// The line is said here, not by the stop's thread, which never waits for
// the console.
void Inactividad::run() {
    esperarInactividad();
    try {
        consola("Parada por inactividad (" + std::to_string(periodo->count()) + " s sin sesiones)");
    } catch (const std::exception&) {  // no memory for the line: the stop comes all the same
    }
    parada.pedir();
}

// A session that begins meanwhile is not told: the watch sees it when its
// time is up, and then waits for the last session's end.
void Inactividad::esperarInactividad() {
    WaitGuard guard(lock);
    desde = Clock::now();
    for (;;) {
        while (sesiones > 0) cambio.wait(guard.forWaiting());
        const Clock::time_point hasta = desde + *periodo;
        if (Clock::now() >= hasta) break;
        cambio.wait_until(guard.forWaiting(), hasta);
    }
    cerrada = true;
}
