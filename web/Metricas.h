// What the bridge counts for /metrics, in the Prometheus text format. Only
// the bridge's thread touches these counters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// Why a client was refused, one label value each.
enum class Rechazo {
    conexionesPorDireccion,  // 429: too many connections from one address
    conexionesEnTotal,       // 503: the bridge is full
    paginasPorDireccion,     // 1013 close: too many pages from one address
    host,                    // 421: a name the bridge does not answer to
    origen,                  // 403: a page of a foreign origin
    peticion,                // 400, 405, 414, 431: not a request the bridge takes
    tiempo,                  // a request that did not come whole in time
    inundacion,              // 1008 close: figures faster than the limit
    figura,                  // 1008, 1009 close: no figure the server can take
    clave,                   // 1008 close: no key of the board, or not the role's to do that
    veto,                    // 403: a network a moderator banned from the board
};
inline constexpr std::size_t tiposDeRechazo = 11;

// The label of a refusal, "per_address_connections" and so on.
std::string_view nombreDe(Rechazo rechazo);

struct Metricas {
    std::uint64_t paginas = 0;           // connected now
    std::uint64_t conexiones = 0;        // HTTP connections open now, pages' included
    std::uint64_t figurasEntrantes = 0;  // from pages to the server
    std::uint64_t bytesEntrantes = 0;
    std::uint64_t lineasSalientes = 0;  // from the server to pages
    std::uint64_t bytesSalientes = 0;
    std::uint64_t fallosDeServidor = 0;  // server connections that failed or found it full
    std::array<std::uint64_t, tiposDeRechazo> rechazos{};

    void rechazar(Rechazo rechazo) { ++rechazos[static_cast<std::size_t>(rechazo)]; }
    // The text of /metrics, with the console's dropped lines.
    std::string texto(std::uint64_t lineasPerdidas) const;
};

}  // namespace web
