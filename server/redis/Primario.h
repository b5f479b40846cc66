// Where a board's Redis primary is now, and new connections to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/IOError.h"
#include "common/Locks.h"
#include "redis/Centinela.h"
#include "redis/RedisConnection.h"
#include "redis/RedisUrl.h"

// For redis:// and redis+unix:// the primary is where the URL says. Behind
// Sentinel it is where the sentinels last said: asked at the first
// connection, again after any connection to it failed (refused, timed out,
// READONLY, UNBLOCKED, LOADING, a replica), and told by a +switch-master
// message. Either way every new connection is checked to reach a primary.
class Primario {
public:
    using Clock = RedisConnection::Clock;

    // Reads the sentinels' password file. A board only read (a copy's
    // source) may be on a replica, reads being allowed there: `escribe`
    // false takes a connection to one. Throws IOError.
    Primario(const RedisUrl& url, std::string password, bool escribe = true);
    Primario(const Primario&) = delete;
    Primario& operator=(const Primario&) = delete;

    // A connection to the primary, authenticated, its database selected,
    // and, for a board written, checked with HELLO 2 to be a primary, all
    // within `limite`. Behind Sentinel, an address that fails (gone, a
    // replica) is passed over for the next the sentinels name. A failure
    // leaves the primary in doubt. Throws IOError.
    std::unique_ptr<RedisConnection> conectar(std::chrono::milliseconds limite) EXCLUDES(lock);
    // A connection to it failed: the next one asks the sentinels first.
    void dudar() EXCLUDES(lock);
    // A sentinel announces that the primary is now at `nuevo`: connections
    // go there from now on, and the console says so once.
    void cambiar(const HostPort& nuevo) EXCLUDES(lock);
    // Asks the sentinels where the primary is, and takes their answer
    // unless a change came while they were asked. Throws IOError.
    HostPort revisar(Clock::time_point plazo) EXCLUDES(lock);
    // Whether a connection made to `endpoint` still reaches the primary as
    // now known: one to a primary replaced by a failover is given up.
    bool vigente(const std::string& endpoint) const EXCLUDES(lock);
    // Waits `limite`, or less if the primary changes meanwhile.
    void esperarCambio(std::chrono::milliseconds limite) EXCLUDES(lock);

    // Null for a URL without Sentinel.
    Centinela* centinela() const { return centinelas.get(); }
    const RedisUrl& url() const { return donde; }

private:
    // The failures of one conectar, each address tried once.
    class Intentos {
    public:
        std::unique_ptr<RedisConnection> probar(const Primario& primario, const HostPort& direccion,
                                                Clock::time_point plazo, std::size_t quedan);
        void anotar(const IOError& error);
        IOError error() const;

    private:
        std::vector<HostPort> probadas;
        std::string fallos;
    };

    std::unique_ptr<RedisConnection> abrir(const std::optional<HostPort>& direccion, Clock::time_point plazo) const;
    std::unique_ptr<RedisConnection> conectarSegunCentinelas(Clock::time_point plazo) EXCLUDES(lock);
    std::optional<HostPort> confiable() const EXCLUDES(lock);
    void confiar(const HostPort& direccion) EXCLUDES(lock);
    HostPort anotar(const HostPort& nuevo, std::optional<std::uint64_t> siNoHubo) EXCLUDES(lock);

    const RedisUrl donde;
    const std::string password;
    const bool escribe;
    const std::unique_ptr<Centinela> centinelas;

    // Taken by the sessions' threads, the follower and the listener of
    // +switch-master, for a few instructions.
    mutable Mutex lock;
    std::optional<HostPort> actual GUARDED_BY(lock);
    bool enDuda GUARDED_BY(lock) = true;
    std::uint64_t cambios GUARDED_BY(lock) = 0;  // of `actual`
    std::condition_variable cambio;              // `cambios` went up
};
