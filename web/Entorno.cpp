/*
 * Builds one Aula for each configured board and finds them by name. Connections report refusals
 * and ask for replay bytes through it. From empezar on, cadaSegundo re-arms itself every second to
 * print refusal summaries, drop refilled replay buckets and, when a page has ended since the last
 * round, trim the heap.
 */
#include "Entorno.h"

#include <malloc.h>

#include "Consola.h"

namespace web {

Entorno::Entorno(asio::io_context& io, const Configuracion& config)
    : config(config), io(io), registro(io), rechazos([](std::string_view linea) { consola(linea); }), reloj(io) {
    for (const DatosDeAula& datos : config.aulas)
        aulas.push_back(
            std::make_unique<Aula>(io, registro, metricas, datos, config.limites.reposoDeEscritores, config.estado));
}

void Entorno::empezar() {
    for (const auto& una : aulas) una->empezar();
    cadaSegundo();
}

void Entorno::parar() {
    reloj.cancel();
    for (const auto& una : aulas) una->parar();
}

Aula* Entorno::aula(std::string_view nombre) const {
    for (const auto& una : aulas)
        if (una->datos.nombre == nombre) return una.get();
    return nullptr;
}

Cubeta::Clock::duration Entorno::replay(const std::string& clave, std::size_t bytes) {
    const auto ahora = Cubeta::Clock::now();
    // An existing bucket is left as it is, so the limits and the start time count only for a key
    // that is new or was erased when full.
    auto [cubeta, nueva] =
        replays.try_emplace(clave, config.limites.replayPorSegundo, config.limites.rafagaDeReplay, ahora);
    const auto cuantos = static_cast<double>(bytes);
    if (cubeta->second.tomar(cuantos, ahora)) return Cubeta::Clock::duration::zero();
    // Zero means the bytes were taken, so a refusal answers at least 1 ms, even if the bucket
    // would need only 0.2 ms.
    return std::max(cubeta->second.espera(cuantos, ahora), Cubeta::Clock::duration(std::chrono::milliseconds(1)));
}

void Entorno::rechazar(Rechazo rechazo, const std::string& clave, std::string_view linea) {
    metricas.rechazar(rechazo);
    rechazos.rechazar(nombreDe(rechazo), clave, linea, Rechazos::Clock::now());
}

void Entorno::cadaSegundo() {
    rechazos.resumir(Rechazos::Clock::now());
    // An address whose bucket is full again is as if it had never come.
    const auto ahora = Cubeta::Clock::now();
    std::erase_if(replays, [ahora](const auto& par) { return par.second.llena(ahora); });
    // A page's buffers of a mebibyte or more are the allocator's to keep;
    // a board with no reader left gives them back.
    if (devolverMemoria) {
        devolverMemoria = false;
        ::malloc_trim(0);
    }
    reloj.expires_after(std::chrono::seconds(1));
    reloj.async_wait([this](const boost::system::error_code& cancelado) {
        if (!cancelado) cadaSegundo();
    });
}

}  // namespace web
