#include "redis/Primario.h"

#include <algorithm>

#include "common/IOError.h"
#include "common/ParaConsola.h"
#include "common/Consola.h"
#include "redis/Rol.h"

namespace {

std::chrono::milliseconds hasta(Primario::Clock::time_point plazo) {
    const auto queda = std::chrono::ceil<std::chrono::milliseconds>(plazo - Primario::Clock::now());
    return std::max(queda, std::chrono::milliseconds(1));
}

}  // namespace

Primario::Primario(const RedisUrl& url, std::string password, bool escribe)
    : donde(url),
      password(std::move(password)),
      escribe(escribe),
      centinelas(url.viaSentinel() ? std::make_unique<Centinela>(url) : nullptr) {}

std::unique_ptr<RedisConnection> Primario::conectar(std::chrono::milliseconds limite) {
    const auto plazo = Clock::now() + limite;
    try {
        RedisUrl destino = donde;
        if (centinelas) {
            const HostPort direccion = aQuien(plazo);
            destino.host = direccion.host;
            destino.port = direccion.port;
        }
        auto conexion = std::make_unique<RedisConnection>(destino, password, hasta(plazo));
        if (escribe) exigirPrimario(*conexion);
        if (centinelas) confiar({destino.host, destino.port});
        return conexion;
    } catch (...) {
        dudar();
        throw;
    }
}

// Without an answer from the sentinels, the primary they named last.
HostPort Primario::aQuien(Clock::time_point plazo) {
    {
        const Guard guard(lock);
        if (actual && !enDuda) return *actual;
    }
    try {
        return revisar(plazo);
    } catch (const IOError&) {
        const Guard guard(lock);
        if (actual) return *actual;
        throw;
    }
}

HostPort Primario::revisar(Clock::time_point plazo) {
    std::uint64_t antes = 0;
    {
        const Guard guard(lock);
        antes = cambios;
    }
    const HostPort dicho = centinelas->primario(plazo);
    return anotar(dicho, antes);
}

void Primario::dudar() {
    const Guard guard(lock);
    enDuda = true;
}

void Primario::confiar(const HostPort& direccion) {
    const Guard guard(lock);
    if (actual == direccion) enDuda = false;
}

void Primario::cambiar(const HostPort& nuevo) { anotar(nuevo, std::nullopt); }

// An answer to a question asked before a change that came meanwhile (an
// announcement, a newer answer) is older than that change: it is dropped,
// so that a sentinel that has not heard of a failover yet cannot undo it.
HostPort Primario::anotar(const HostPort& nuevo, std::optional<std::uint64_t> siNoHubo) {
    std::optional<HostPort> antes;
    {
        const Guard guard(lock);
        if (siNoHubo && *siNoHubo != cambios && actual) return *actual;
        if (actual == nuevo) return nuevo;
        antes = actual;
        actual = nuevo;
        ++cambios;
    }
    cambio.notify_all();
    // The first address, at start-up, is no change.
    if (!antes) return nuevo;
    consola("Conmutacion por error vista: " + paraConsola(centinelas->maestro()) + ", antes en " +
            paraConsola(antes->text()));
    consola("Nuevo primario: " + paraConsola(nuevo.text()));
    return nuevo;
}

bool Primario::vigente(const std::string& endpoint) const {
    if (!centinelas) return true;
    const Guard guard(lock);
    return actual && actual->text() == endpoint;
}

void Primario::esperarCambio(std::chrono::milliseconds limite) {
    const auto hasta = Clock::now() + limite;
    WaitGuard guard(lock);
    const std::uint64_t visto = cambios;
    while (cambios == visto)
        if (cambio.wait_until(guard.forWaiting(), hasta) == std::cv_status::timeout) return;
}
