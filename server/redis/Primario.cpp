#include "redis/Primario.h"

#include <algorithm>

#include "common/IOError.h"
#include "common/Printable.h"
#include "common/Consola.h"
#include "redis/Rol.h"

namespace {

std::chrono::milliseconds hasta(Primario::Clock::time_point plazo) {
    const auto queda = std::chrono::ceil<std::chrono::milliseconds>(plazo - Primario::Clock::now());
    // Finding the address may have used up the whole limit; the connection is then still tried,
    // with 1 ms.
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
        if (!centinelas) return abrir(std::nullopt, plazo);
        return conectarSegunCentinelas(plazo);
    } catch (...) {
        dudar();
        throw;
    }
}

std::unique_ptr<RedisConnection> Primario::abrir(const std::optional<HostPort>& direccion,
                                                 Clock::time_point plazo) const {
    RedisUrl destino = donde;
    if (direccion) {
        destino.host = direccion->host;
        destino.port = direccion->port;
    }
    auto conexion = std::make_unique<RedisConnection>(destino, password, hasta(plazo));
    if (escribe) exigirPrimario(*conexion);
    return conexion;
}

// The primary trusted, when it is; else, or when it fails, each address
// the sentinels name, the one most of them name first, passing over those
// gone or replicas. Without an answer from them, the one named last.
std::unique_ptr<RedisConnection> Primario::conectarSegunCentinelas(Clock::time_point plazo) {
    Intentos intentos;
    if (const std::optional<HostPort> fiable = confiable()) {
        if (auto conexion = intentos.probar(*this, *fiable, plazo, 1)) return conexion;
    }
    std::uint64_t antes = 0;
    std::optional<HostPort> ultima;
    {
        const Guard guard(lock);
        antes = cambios;
        ultima = actual;
    }
    std::vector<HostPort> dichas;
    try {
        dichas = centinelas->primarios(plazo);
    } catch (const IOError& error) {
        if (!ultima) throw;
        intentos.anotar(error);
    }
    if (ultima && std::find(dichas.begin(), dichas.end(), *ultima) == dichas.end()) dichas.push_back(*ultima);
    for (std::size_t i = 0; i < dichas.size(); ++i) {
        auto conexion = intentos.probar(*this, dichas[i], plazo, dichas.size() - i);
        if (!conexion) continue;
        anotar(dichas[i], antes);
        confiar(dichas[i]);
        return conexion;
    }
    throw intentos.error();
}

// A connection to `direccion` within a share of what is left, or null and
// the failure kept; an address already tried is not tried again.
std::unique_ptr<RedisConnection> Primario::Intentos::probar(const Primario& primario, const HostPort& direccion,
                                                            Clock::time_point plazo, std::size_t quedan) {
    if (std::find(probadas.begin(), probadas.end(), direccion) != probadas.end()) return nullptr;
    probadas.push_back(direccion);
    const auto parte = hasta(plazo) / static_cast<int>(std::max<std::size_t>(quedan, 1));
    try {
        return primario.abrir(direccion, Clock::now() + parte);
    } catch (const IOError& error) {
        anotar(error);
        return nullptr;
    }
}

void Primario::Intentos::anotar(const IOError& error) {
    std::string_view dicho = error.what();
    if (!fallos.empty() && dicho.starts_with("IOError: ")) dicho.remove_prefix(9);
    fallos.append(fallos.empty() ? "" : "; then ").append(dicho);
}

// The first failure as it was, those after it added.
IOError Primario::Intentos::error() const {
    return fallos.empty() ? ioError("Sentinel", "no address to try") : IOError(fallos);
}

std::optional<HostPort> Primario::confiable() const {
    const Guard guard(lock);
    if (actual && !enDuda) return actual;
    return std::nullopt;
}

HostPort Primario::revisar(Clock::time_point plazo) {
    std::uint64_t antes = 0;
    {
        const Guard guard(lock);
        antes = cambios;
    }
    const std::vector<HostPort> dichas = centinelas->primarios(plazo);
    return anotar(dichas.front(), antes);
}

void Primario::dudar() {
    const Guard guard(lock);
    enDuda = true;
}

void Primario::confiar(const HostPort& direccion) {
    const Guard guard(lock);
    // A connection opened to the former primary may finish after a change; it says nothing about
    // the new address, so the doubt stays.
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
    consola("Conmutacion por error vista: " + printable(centinelas->maestro()) + ", antes en " +
            printable(antes->text()));
    consola("Nuevo primario: " + printable(nuevo.text()));
    return nuevo;
}

bool Primario::vigente(const std::string& endpoint) const {
    if (!centinelas) return true;
    const Guard guard(lock);
    // False too while no address is known yet.
    return actual && actual->text() == endpoint;
}

void Primario::esperarCambio(std::chrono::milliseconds limite) {
    const auto hasta = Clock::now() + limite;
    WaitGuard guard(lock);
    // Comparing the count, not the address, lets a spurious wake-up go back to waiting, and the
    // fixed deadline keeps it from lengthening the wait.
    const std::uint64_t visto = cambios;
    while (cambios == visto)
        if (cambio.wait_until(guard.forWaiting(), hasta) == std::cv_status::timeout) return;
}
