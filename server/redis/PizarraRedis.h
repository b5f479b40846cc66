// A board kept in a Redis stream, shared by every server that names it:
// each figure is one entry, in the stream's order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/Orden.h"
#include "board/Pizarra.h"
#include "redis/Primario.h"
#include "redis/RedisConnection.h"
#include "redis/RedisPool.h"
#include "redis/RedisUrl.h"

// An entry holds the figure's exact bytes in the field `figura` and, in the
// field `servidor`, the instance of the server that appended it. Entries
// without `figura` are not figures: they are skipped.
class PizarraRedis : public Pizarra {
public:
    static constexpr std::string_view campoFigura = "figura";
    static constexpr std::string_view campoServidor = "servidor";
    // Connections to Redis, whatever the number of sessions.
    static constexpr std::size_t conexiones = 16;
    // A replay page keeps whole entries up to this many bytes of figures;
    // the one that passes it is the page's last.
    static constexpr std::size_t bytesPorPagina = std::size_t{1024} * 1024;
    // Entries asked for in a replay page: a few at first, doubling while
    // the figures are small.
    static constexpr std::size_t primeraPagina = 64;
    static constexpr std::size_t entradasPorPagina = 1000;

    // What the board is opened for, and so what start-up checks: a server
    // reads, follows and appends; a copy reads one board and appends to
    // another; the bridge reads and follows the primary's stream.
    enum class Uso { servir, leer, anotar, seguir };

    // Reads the password file and checks that Redis answers, that the key
    // holds a stream or nothing yet, and that this user may do with it what
    // `uso` needs. Throws IOError.
    PizarraRedis(std::string nombre, RedisUrl url, Uso uso = Uso::servir);
    // What start-up found worth saying: a Redis that may evict the board.
    const std::optional<std::string>& aviso() const { return avisoAlAbrir; }

    std::string nombre() const override { return comoSeDio; }
    std::unique_ptr<Lectura> abrirParaLeer() override;
    Orden anotar(std::string_view figuras, std::uint64_t cuantas) override;

    // Of the figures the stream holds, the ones this server appended name
    // this instance.
    const std::string& instancia() const { return esteServidor; }
    // The newest entry when the board was opened: the follower goes on
    // from there.
    Orden alAbrir() const { return ultimaAlAbrir; }
    // The era of order the board is in: raised by the follower when the
    // stream's ids went back, read by every session.
    std::uint64_t era() const { return eraActual.load(); }
    std::uint64_t nuevaEra() { return eraActual.fetch_add(1) + 1; }
    const std::string& clave() const { return url.key; }
    std::chrono::milliseconds tiempoLimite() const { return url.timeout; }
    // A connection of its own, outside the pool, for one that keeps it
    // waiting for new entries; made after a failure, it asks the sentinels
    // first. Throws IOError.
    std::unique_ptr<RedisConnection> conexionPropia() const;
    // Where the primary is; behind Sentinel, the listener of failovers
    // tells it.
    Primario& primario() const { return *dondeEsta; }
    // For a board served, where this user may read the configuration: the
    // warning of a memory policy that may evict the board, as at start-up.
    std::optional<std::string> avisoDeMemoria(RedisConnection& conexion) const;

private:
    void comprobar(Uso uso);
    void comprobarLectura(RedisConnection& conexion, Uso uso) const;
    void comprobarEscritura(RedisConnection& conexion) const;
    std::optional<std::string> politicaQueBorra(RedisConnection& conexion) const;
    Orden resultado(const redisReply& multi, const std::vector<RedisReply>& encoladas, const redisReply& exec,
                    std::uint64_t era, RedisConnection& conexion);
    void aconsejarAgotada(RedisConnection& conexion);

    const std::string comoSeDio;
    const Uso paraQue;
    const RedisUrl url;
    const std::string password;
    const std::string esteServidor;
    const std::unique_ptr<Primario> dondeEsta;
    RedisPool pool;
    Orden ultimaAlAbrir;
    std::optional<std::string> avisoAlAbrir;
    std::atomic<std::uint64_t> eraActual{0};
    // The advice for a stream that has no id left is given once, until an
    // append works again. Every session's thread.
    std::atomic<bool> agotadaDicha{false};
};

// An entry id, "<ms>-<seq>", as the board's order in `era`, and back.
Orden ordenDeId(std::string_view id, std::uint64_t era = 0);
std::string idDeOrden(Orden orden);
