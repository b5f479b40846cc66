// The relay: wakes the sessions asleep until something is posted, once
// something is. The newest figure of each slot that fills, a worker's or,
// for a board kept in Redis, the follower's, is posted for every other busy
// session by the thread that offers it (Reparto::publicar).
#pragma once

#include <string_view>

#include "relay/Reparto.h"
#include "common/Hilo.h"

class Controlador : public Hilo {
public:
    explicit Controlador(Reparto& reparto) : reparto(reparto) {}

    // Wakes the sessions listed if something was posted since the last
    // pass; true when something was.
    bool pasada();

protected:
    void run() override;

private:
    [[noreturn]] static void detenerServidor(std::string_view descripcion);

    Reparto& reparto;
};
