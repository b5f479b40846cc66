// Figures other servers appended to a board kept in Redis, on their way
// from the follower to the room.
#pragma once

#include <string>
#include <string_view>

#include "board/Orden.h"
#include "redis/Destino.h"
#include "relay/Sala.h"

// The follower's place in the room, a sender like a worker: what it posts
// reaches every busy session, none of which is its sender. Of each reply
// the follower reads, it posts only the newest figure another server
// appended: no session would be given an older one. A file board's server
// has none.
class Ajenas : public Destino {
public:
    explicit Ajenas(Sala& sala);

    void entrada(Orden orden, std::string& figura, bool propia) override;
    void leida(bool entera) override;
    // The sessions replay the stream as it now is themselves.
    void nuevaEra(std::string_view) override {}

private:
    Sala& sala;
    Sala::Puesto puesto;
    // Of the reply being read; only the follower's thread.
    bool hayAjena = false;
    std::string ajena;
    Orden ordenAjena;
};

// What a figure holding line ends gives as mail: its last line, the newest
// of those the replay shows for it.
std::string ultimaLinea(std::string figura);
