// Figures other servers appended to a board kept in Redis, on their way
// from the follower to the relay.
#pragma once

#include "relay/Ultima.h"

// The follower's slot, like a worker's: the relay takes the newest figure
// the follower offered since its last pass, and posts it for every busy
// session, none of which is its sender. A file board's server has none.
class Ajenas : public Ultima {
public:
    using Ultima::Ultima;
};
