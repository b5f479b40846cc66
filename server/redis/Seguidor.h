// The follower of a board kept in Redis: what is appended to the stream
// reaches, through it, the server's sessions or the bridge's pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/Thread.h"
#include "board/Orden.h"
#include "common/Clock.h"
#include "redis/Destino.h"
#include "redis/RedisConnection.h"

class PizarraRedis;

// One thread, on a connection of its own: XREAD BLOCK on the stream, after
// the last entry it has seen, renewed every few seconds. It gives each
// reply's entries to its `Destino`: the server's offers the relay the
// newest figure another server (or another program) appended, its own
// figures the relay having had from their sessions; the bridge's passes
// every figure on. Redis gone or refusing: it reports at most once a
// second, connects again with a growing pause between tries, and goes on
// after the last entry it saw.
// A read after an id the stream has gone below would wait for ever, so
// after every empty read and every new connection it looks at the stream
// (XINFO STREAM): a key gone, a last id below the one it saw, or fewer
// entries ever added than it counted mean the stream's ids went back. It
// then begins a new era of the board's order.
class Seguidor : public Thread {
public:
    static constexpr std::chrono::milliseconds bloqueo{2000};  // of each XREAD
    static constexpr std::size_t entradasPorLectura = 1000;
    static constexpr std::chrono::seconds entreMiradas{10};  // at the memory policy

    // What it follows. A server's follower, the entries appended after the
    // board was opened, its sessions replaying the board themselves; at a
    // new era it goes on from the stream's newest entry. The bridge's, the
    // whole stream: read from its start without waiting until all it held
    // is given (Destino::alDia), then followed, and read so again at each
    // new era. Holding the whole board, it also takes for a new era a
    // stream that no longer begins with the first entry it read (a key made
    // anew whose ids have overtaken the old ones, that entry deleted) and,
    // on a new connection, one without the last entry it read (a Redis
    // replaced, a replica promoted that lags).
    enum class Alcance { novedades, todo };

    // `parada`, once asked for, ends run(); the server's never is.
    Seguidor(PizarraRedis& pizarra, Destino& destino, Alcance alcance = Alcance::novedades,
             std::stop_token parada = {});

    // The thread's body: on a Thread, or on a thread of the caller's.
    void run() override;

private:
    void turno();
    bool seguir();
    bool leer(StreamEntries& entradas);
    void sondear(bool nueva);
    bool tiene(Orden orden);
    void conectar();
    void recuperado();
    void anotarFallo(std::string_view descripcion);
    void fallar(std::string_view descripcion);
    void descansar();
    void vigilarMemoria(bool eraNueva);

    // What XINFO STREAM shows of the stream.
    struct Estado {
        bool existe = false;
        Orden generada;                         // last-generated-id
        std::optional<std::uint64_t> anadidas;  // entries-added
        std::optional<Orden> primera;           // first-entry
    };
    Estado estado();

    PizarraRedis& pizarra;
    Destino& destino;
    const Alcance alcance;
    const std::stop_token parada;
    // Only the follower's own thread.
    std::unique_ptr<RedisConnection> conexion;
    Orden ultima;                         // the last entry seen, in the board's era
    bool alcanzando;                      // reading what the stream holds, without waiting
    std::uint64_t anadidas = 0;           // entries ever added, when last looked at
    std::optional<Orden> primera;         // the first entry read in this era, following the whole stream
    std::chrono::milliseconds espera{0};  // before the next try, after failures
    std::optional<Clock::time_point> ultimoInforme;
    int fallosSinInformar = 0;
    std::string ultimoFallo;
    // The memory policy, looked at now and then: a policy changed to one
    // that evicts is said once, and again at each new era while it lasts.
    std::optional<std::string> avisoDicho;
    Clock::time_point memoriaMirada;
};
