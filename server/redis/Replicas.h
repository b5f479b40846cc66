// A batch counted as stored only once replicas have it too.
#pragma once

#include "redis/RedisConnection.h"

// WAIT on the connection that has just run the batch's EXEC (it counts that
// connection's writes only), for half of what each wait of it may take, so
// that Redis answers before the connection's own time limit ends it.
// Throws IOError when fewer than `replicas` have the batch by then, or on
// a replica, where WAIT is an error; the batch is stored on the primary
// all the same.
void esperarReplicas(RedisConnection& conexion, int replicas);

// At start-up, where INFO may be sent: a primary with fewer than `replicas`
// replicas would end every session at its first batch, so it is refused
// now, naming those it has. Throws IOError.
void comprobarReplicas(RedisConnection& conexion, int replicas);
