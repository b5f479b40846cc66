/*
 * Checks how many replicas a primary has, in two ways. One asks Redis with WAIT how many replicas
 * acknowledged the writes just made on the same connection; the other counts the replica lines in
 * the text of INFO replication, which the local helpers cut into views and copy out as host:port.
 * Both compare the number with the one required and throw IOError when it falls short.
 */
#include "redis/Replicas.h"

#include <algorithm>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis.h>

#include "common/IOError.h"

namespace {

// The value of `campo` in "ip=127.0.0.1,port=6381,state=online,...".
std::string_view valorDe(std::string_view linea, std::string_view campo) {
    for (std::size_t desde = 0; desde < linea.size();) {
        const std::size_t coma = std::min(linea.find(',', desde), linea.size());
        const std::string_view par = linea.substr(desde, coma - desde);
        // The '=' must follow at once, so that a longer name starting with `campo` does not match.
        if (par.size() > campo.size() && par.starts_with(campo) && par[campo.size()] == '=')
            return par.substr(campo.size() + 1);
        // After the last pair `coma` is the size, so this passes the end and stops the loop.
        desde = coma + 1;
    }
    return {};
}

// "host:port" of each "slaveN:ip=...,port=..." line of INFO replication.
std::vector<std::string> replicasDe(std::string_view info) {
    std::vector<std::string> vistas;
    for (std::size_t desde = 0; desde < info.size();) {
        const std::size_t fin = std::min(info.find('\n', desde), info.size());
        std::string_view linea = info.substr(desde, fin - desde);
        if (linea.ends_with('\r')) linea.remove_suffix(1);
        const std::size_t dos = linea.find(':');
        // With the colon past index 5 there is at least one digit: "slave0:" passes,
        // "slave_repl_offset:" does not.
        if (linea.starts_with("slave") && dos != std::string_view::npos && dos > 5 &&
            linea.substr(5, dos - 5).find_first_not_of("0123456789") == std::string_view::npos) {
            const std::string_view datos = linea.substr(dos + 1);
            vistas.push_back(std::string(valorDe(datos, "ip")) + ":" + std::string(valorDe(datos, "port")));
        }
        desde = fin + 1;
    }
    return vistas;
}

}  // namespace

void esperarReplicas(RedisConnection& conexion, int replicas) {
    // At least 1 ms, since WAIT takes 0 as no time limit: 5000 ms gives 2500, but 1 ms would halve
    // to 0.
    const auto espera = std::max(conexion.eachWait() / 2, std::chrono::milliseconds(1));
    const RedisReply tienen = conexion.command({"WAIT", std::to_string(replicas), std::to_string(espera.count())});
    const std::string operacion = "redis " + conexion.endpoint() + " WAIT";
    if (tienen->type != REDIS_REPLY_INTEGER) throw ioError(operacion, "the answer is not a number of replicas");
    if (tienen->integer < replicas)
        throw ioError(operacion, "only " + std::to_string(tienen->integer) + " of the " + std::to_string(replicas) +
                                     " replicas asked for had the batch within " + std::to_string(espera.count()) +
                                     " ms; it is stored on the primary, which may lose it in a failover");
}

void comprobarReplicas(RedisConnection& conexion, int replicas) {
    // Not command(), which would throw for an error reply: a user refused INFO skips the check
    // instead.
    conexion.append({"INFO", "replication"});
    const RedisReply info = conexion.reply("INFO");
    if (info->type != REDIS_REPLY_STRING) return;
    const std::vector<std::string> vistas = replicasDe({info->str, info->len});
    if (std::cmp_greater_equal(vistas.size(), replicas)) return;
    std::string nombradas;
    for (const std::string& vista : vistas) nombradas.append(nombradas.empty() ? " (" : ", ").append(vista);
    if (!nombradas.empty()) nombradas += ")";
    throw ioError("redis " + conexion.endpoint(), "wait=" + std::to_string(replicas) + " but the primary has " +
                                                      std::to_string(vistas.size()) +
                                                      (vistas.size() == 1 ? " replica" : " replicas") + nombradas);
}
