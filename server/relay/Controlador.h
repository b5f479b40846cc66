// The relay: posts the newest figure of each slot that fills, a worker's
// or, for a board kept in Redis, the follower's, for every other busy
// session, and wakes the sessions asleep until something is posted.
#pragma once

#include <string_view>
#include <vector>

#include "board/Figura.h"
#include "relay/Reparto.h"
#include "session/Hilo.h"

class Ultima;

class Controlador : public Hilo {
public:
    explicit Controlador(Reparto& reparto) : reparto(reparto) {}

    // Posts what the slots that filled since the last pass hold; true when
    // it found a figure to relay.
    bool pasada();

protected:
    void run() override;

private:
    static void descansar();
    [[noreturn]] static void detenerServidor(std::string_view descripcion);

    Reparto& reparto;
    Figura cambios;                // the figure being posted; only the relay's thread
    std::vector<Ultima*> ranuras;  // kept between passes; only the relay's thread
};
