// Figures other servers appended to a board kept in Redis, on their way
// from the follower to the relay.
#pragma once

#include <string>
#include <string_view>

#include "board/Orden.h"
#include "redis/Destino.h"
#include "relay/Ultima.h"

// The follower's slot, like a worker's: the relay takes the newest figure
// the follower offered since its last pass, and posts it for every busy
// session, none of which is its sender. Of each reply the follower reads,
// it offers only the newest figure another server appended: the relay
// would pass on no other. A file board's server has none.
class Ajenas : public Ultima, public Destino {
public:
    using Ultima::Ultima;

    void entrada(Orden orden, std::string& figura, bool propia) override;
    void leida(bool entera) override;
    // The sessions replay the stream as it now is themselves.
    void nuevaEra(std::string_view) override {}

private:
    // Of the reply being read; only the follower's thread.
    bool hayAjena = false;
    std::string ajena;
    Orden ordenAjena;
};

// What a figure holding line ends gives as mail: its last line, the newest
// of those the replay shows for it.
std::string ultimaLinea(std::string figura);
