// The follower of a board kept in Redis: what other servers append to the
// stream reaches this server's sessions through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/Ajenas.h"
#include "session/Hilo.h"
#include "board/Orden.h"
#include "common/Reloj.h"
#include "redis/RedisConnection.h"

class PizarraRedis;

// One thread, on a connection of its own: XREAD BLOCK on the stream, after
// the last entry it has seen, renewed every few seconds. Of each reply it
// offers the newest figure another server (or another program) appended;
// this server's own figures the relay has already had from their
// sessions. Redis gone or refusing: it reports at most once a second,
// connects again with a growing pause between tries, and goes on after the
// last entry it saw.
// A read after an id the stream has gone below would wait for ever, so
// after every empty read and every new connection it looks at the stream
// (XINFO STREAM): a key gone, a last id below the one it saw, or fewer
// entries ever added than it counted mean the stream's ids went back. It
// then begins a new era of the board's order and goes on from the stream
// as it now is.
class Seguidor : public Hilo {
public:
    static constexpr std::chrono::milliseconds bloqueo{2000};  // of each XREAD

    // Offers the figures of other servers to the relay through `ajenas`.
    Seguidor(PizarraRedis& pizarra, Ajenas& ajenas);

protected:
    void run() override;

private:
    bool seguir();
    void sondear();
    void conectar();
    void recuperado();
    void anotarFallo(std::string_view descripcion);
    void fallar(std::string_view descripcion);
    void descansar();

    // What XINFO STREAM shows of the stream.
    struct Estado {
        bool existe = false;
        Orden generada;                         // last-generated-id
        std::optional<std::uint64_t> anadidas;  // entries-added
    };
    Estado estado();

    PizarraRedis& pizarra;
    Ajenas& ajenas;
    // Only the follower's own thread.
    std::unique_ptr<RedisConnection> conexion;
    Orden ultima;                         // the last entry seen, in the board's era
    std::uint64_t anadidas = 0;           // entries ever added, when last looked at
    std::chrono::milliseconds espera{0};  // before the next try, after failures
    std::optional<Reloj::time_point> ultimoInforme;
    int fallosSinInformar = 0;
    std::string ultimoFallo;
};

// What a figure holding line ends gives as mail: its last line, the newest
// of those the replay shows for it.
std::string ultimaLinea(std::string figura);
