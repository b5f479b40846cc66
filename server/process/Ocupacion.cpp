/*
 * Keeps the address each worker was last given and, once an interval, turns it into a console line
 * about a crowded server. tomar overwrites a worker's address and rechazar raises a counter, while
 * run sleeps, calls informe and prints what it returns. informe takes the counter, asks the
 * ocupado callback which workers still hold a session and counts those by address. The mutex
 * guards the addresses; the counter is atomic and needs no lock.
 */
#include "process/Ocupacion.h"

#include <algorithm>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/Clock.h"
#include "process/Consola.h"

namespace {

using Cuenta = std::pair<std::string, std::size_t>;

// The most sessions first; an address breaks a tie, so that a line does not
// shuffle from one interval to the next.
std::vector<Cuenta> mayores(const std::map<std::string, std::size_t>& porDireccion) {
    std::vector<Cuenta> cuentas(porDireccion.begin(), porDireccion.end());
    const auto antes = [](const Cuenta& a, const Cuenta& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    // With 8 addresses fin is begin + 5, and only the first five places are put in order; with 3
    // the min makes it the end, never past it.
    const auto fin = cuentas.begin() + static_cast<std::ptrdiff_t>(std::min(Ocupacion::mostradas, cuentas.size()));
    std::partial_sort(cuentas.begin(), fin, cuentas.end(), antes);
    cuentas.erase(fin, cuentas.end());
    return cuentas;
}

std::string linea(bool llenos, std::size_t puestos, std::int64_t rechazadas, const std::vector<Cuenta>& cuentas) {
    std::string texto = "Los " + std::to_string(puestos) +
                        (llenos ? " hilos estan ocupados: " : " hilos estuvieron ocupados: ") +
                        std::to_string(rechazadas) + " peticiones rechazadas en " +
                        std::to_string(Ocupacion::intervalo.count()) + " s; mas sesiones:";
    for (const auto& [direccion, sesiones] : cuentas) texto += " " + direccion + " (" + std::to_string(sesiones) + ")";
    return texto;
}

}  // namespace

Ocupacion::Ocupacion(std::size_t puestos, std::function<bool(std::size_t)> ocupado)
    : ocupado(std::move(ocupado)), direcciones(puestos) {}

void Ocupacion::tomar(std::size_t puesto, std::string direccion) {
    {
        Guard guard(mutex);
        // at throws std::out_of_range for a worker beyond the count given at construction.
        direcciones.at(puesto).swap(direccion);
    }  // the old address is freed outside the lock
}

void Ocupacion::rechazar() noexcept {
    rechazadas.fetch_add(1, std::memory_order_relaxed);
}  // a count, ordering nothing

std::optional<std::string> Ocupacion::informe() {
    // Read and zeroed in one step, so a refusal that arrives meanwhile counts in the next interval
    // instead of being lost.
    const std::int64_t rechazos = rechazadas.exchange(0, std::memory_order_relaxed);
    std::map<std::string, std::size_t> porDireccion;
    bool llenos = true;
    std::size_t puestos = 0;
    {
        Guard guard(mutex);
        puestos = direcciones.size();
        for (std::size_t i = 0; i < puestos; ++i) {
            // The callback runs with the mutex held, so it must not call tomar or informe. An idle
            // worker's entry is stale or empty and is passed over.
            if (ocupado(i))
                ++porDireccion[direcciones[i]];
            else
                llenos = false;
        }
    }
    if (!llenos && rechazos == 0) return std::nullopt;
    return linea(llenos, puestos, rechazos, mayores(porDireccion));
}

// Woken by the clock alone: nothing it says is owed to anyone sooner.
void Ocupacion::run() {
    auto siguiente = Clock::now() + intervalo;
    for (;;) {
        std::this_thread::sleep_until(siguiente);
        // Counted from the planned time, not from now, so the time spent on a line does not add up
        // to a drift.
        siguiente += intervalo;
        try {
            if (const std::optional<std::string> texto = informe()) consola(*texto);
        } catch (...) {  // out of memory: the next interval tries again
        }
    }
}

std::string direccionDe(int conexion) {
    sockaddr_storage direccion{};
    socklen_t largo = sizeof direccion;
    if (::getpeername(conexion, reinterpret_cast<sockaddr*>(&direccion), &largo) != 0) return "?";
    char texto[INET6_ADDRSTRLEN] = {};
    if (direccion.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(direccion);
        ::inet_ntop(AF_INET, &v4.sin_addr, texto, sizeof texto);
    } else if (direccion.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(direccion);
        // A mapped address holds its four IPv4 bytes at 12 to 15, so those alone go to inet_ntop.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], texto, sizeof texto);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, texto, sizeof texto);
    } else {
        return "?";
    }
    return texto;
}
