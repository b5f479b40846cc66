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
class Seguidor : public Hilo {
public:
    static constexpr std::chrono::milliseconds bloqueo{2000};  // of each XREAD

    // Offers the figures of other servers to the relay through `ajenas`.
    Seguidor(const PizarraRedis& pizarra, Ajenas& ajenas);

protected:
    void run() override;

private:
    void seguir();
    void conectar();
    void recuperado();
    void anotarFallo(std::string_view descripcion);
    void fallar(std::string_view descripcion);
    void descansar();

    const PizarraRedis& pizarra;
    Ajenas& ajenas;
    // Only the follower's own thread.
    std::unique_ptr<RedisConnection> conexion;
    Orden ultima;                         // the last entry seen
    std::chrono::milliseconds espera{0};  // before the next try, after failures
    std::optional<Reloj::time_point> ultimoInforme;
    int fallosSinInformar = 0;
    std::string ultimoFallo;
};

// What a figure holding line ends gives as mail: its last line, the newest
// of those the replay shows for it.
std::string ultimaLinea(std::string figura);
