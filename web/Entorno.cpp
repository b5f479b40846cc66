#include "Entorno.h"

#include <malloc.h>

#include "Consola.h"

Entorno::Entorno(asio::io_context& io, const Configuracion& config)
    : config(config),
      io(io),
      registro(io),
      escritores(
          io, config.servidor,
          [this](bool abiertas) {
              registro.cadaPagina([abiertas](Conexion& pagina) { pagina.avisarEscritura(abiertas); });
          },
          [this] { ++metricas.fallosDeServidor; }),
      seguimiento(registro, escritores),
      rechazos([](std::string_view linea) { consola(linea); }),
      reloj(io) {}

void Entorno::empezar() {
    escritores.empezar();
    cadaSegundo();
}

void Entorno::parar() {
    reloj.cancel();
    escritores.parar();
}

Cubeta::Reloj::duration Entorno::replay(const std::string& clave, std::size_t bytes) {
    const auto ahora = Cubeta::Reloj::now();
    auto [cubeta, nueva] =
        replays.try_emplace(clave, config.limites.replayPorSegundo, config.limites.rafagaDeReplay, ahora);
    const auto cuantos = static_cast<double>(bytes);
    if (cubeta->second.tomar(cuantos, ahora)) return Cubeta::Reloj::duration::zero();
    return std::max(cubeta->second.espera(cuantos, ahora), Cubeta::Reloj::duration(std::chrono::milliseconds(1)));
}

void Entorno::rechazar(Rechazo rechazo, const std::string& clave, std::string_view linea) {
    metricas.rechazar(rechazo);
    rechazos.rechazar(clave, linea, Rechazos::Reloj::now());
}

void Entorno::cadaSegundo() {
    rechazos.resumir(Rechazos::Reloj::now());
    // An address whose bucket is full again is as if it had never come.
    const auto ahora = Cubeta::Reloj::now();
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
