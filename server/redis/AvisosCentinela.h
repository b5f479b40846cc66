// The thread that hears a board's failovers as the sentinels announce them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "redis/Primario.h"
#include "redis/RedisConnection.h"
#include "common/Thread.h"

// Subscribed to +switch-master on one sentinel at a time: a message for the
// board's master moves every new connection to the new primary at once,
// without waiting for a connection to the old one to fail. A sentinel that
// goes away, or does not answer a PING within the board's time limit, is
// replaced by the next one; the console says so once, and again once a
// subscription works. After each subscription the sentinels are asked for
// the primary, for a failover missed meanwhile.
class AvisosCentinela : public Thread {
public:
    // Idle this long, the sentinel is sent a PING.
    static constexpr std::chrono::milliseconds latido{1000};

    // `primario` must be behind Sentinel. `parada`, once asked for, ends
    // run(); the server's never is.
    explicit AvisosCentinela(Primario& primario, std::stop_token parada = {});

    // The thread's body: on a Thread, or on a thread of the caller's.
    void run() override;

private:
    void escuchar();
    void atender(const redisReply& aviso);
    void fallar(std::string_view descripcion);

    Primario& primario;
    Centinela& centinela;
    const std::stop_token parada;
    // Only this thread.
    std::size_t cual = 0;  // the sentinel listened to
    bool informado = false;
    std::chrono::milliseconds espera{0};
};
