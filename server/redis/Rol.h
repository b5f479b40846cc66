// Whether a Redis is a primary, the one place a board may be written.
#pragma once

#include "redis/RedisConnection.h"

// Asks with HELLO 2, which every user may send (ROLE and INFO are for
// administrators), and throws IOError for a replica, naming its primary
// where ROLE is allowed.
void exigirPrimario(RedisConnection& conexion);
