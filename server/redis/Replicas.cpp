/*
 * Turns the count WAIT answers with into a plain return or an IOError.
 */
#include "redis/Replicas.h"

#include <algorithm>
#include <string>

#include <hiredis.h>

#include "common/IOError.h"

void esperarReplicas(RedisConnection& conexion, int replicas) {
    // At least 1 ms, since WAIT takes 0 as no limit: a wait of 1 ms would halve to 0.
    const auto espera = std::max(conexion.eachWait() / 2, std::chrono::milliseconds(1));
    const RedisReply tienen = conexion.command({"WAIT", std::to_string(replicas), std::to_string(espera.count())});
    const std::string operacion = "redis " + conexion.endpoint() + " WAIT";
    if (tienen->type != REDIS_REPLY_INTEGER) throw ioError(operacion, "the answer is not a number of replicas");
    // A WAIT that times out still answers with a count, not an error.
    if (tienen->integer < replicas)
        throw ioError(operacion, "only " + std::to_string(tienen->integer) + " of the " + std::to_string(replicas) +
                                     " replicas asked for had the batch within " + std::to_string(espera.count()) +
                                     " ms; it is stored on the primary, which may lose it in a failover");
}
