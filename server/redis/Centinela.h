// The sentinels that watch a board's primary: asked which one it is, by
// the name they know it by. hiredis has no Sentinel support; these are the
// few commands a client needs, by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/Locks.h"
#include "redis/RedisConnection.h"
#include "redis/RedisUrl.h"

class Centinela {
public:
    using Clock = RedisConnection::Clock;

    // Reads the sentinels' password file. Throws IOError.
    explicit Centinela(const RedisUrl& url);

    // The addresses the sentinels name for the primary (SENTINEL
    // get-master-addr-by-name), the one most of those that answer name
    // first: a stale sentinel is outvoted. Each is asked in turn with an
    // equal share of what is left until `plazo`, until one address has most
    // of them all; the first to name the winner is asked first next time.
    // Throws IOError saying what each one said when none answers.
    std::vector<HostPort> primarios(Clock::time_point plazo) EXCLUDES(lock);

    // A connection to the sentinel `cual` (from 0, modulo their number),
    // with its password. Throws IOError.
    std::unique_ptr<RedisConnection> conectar(std::size_t cual, std::chrono::milliseconds limite) const;
    std::size_t cuantos() const { return sentinels.size(); }
    // The one that answered last, the first to ask next time.
    std::size_t primeroEnResponder() EXCLUDES(lock);
    // The one that announced a failover: it knows of it, where another may
    // not have heard yet.
    void preferir(std::size_t cual) EXCLUDES(lock);
    const std::string& maestro() const { return nombre; }

private:
    HostPort preguntar(std::size_t cual, std::chrono::milliseconds limite) const;

    const std::vector<HostPort> sentinels;
    const std::string nombre;
    const std::string password;

    // Taken by the sessions' threads and the follower, for an instruction.
    Mutex lock;
    std::size_t primero GUARDED_BY(lock) = 0;  // the one that answered last
};

// The primary's address in a SENTINEL get-master-addr-by-name reply or a
// +switch-master message's last two words.
HostPort direccionDe(std::string_view host, std::string_view puerto);
