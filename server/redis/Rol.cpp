/*
 * Lets a connection pass only if its HELLO answer gives the role "master". Otherwise it throws an
 * IOError, and for any other role named there it first tries ROLE, to add an address to the
 * message.
 */
#include "redis/Rol.h"

#include <string>
#include <string_view>

#include <hiredis.h>

#include "common/IOError.h"

namespace {

// The view points into the reply, so it must not outlive it; other types read as empty.
std::string_view textoDe(const redisReply& respuesta) {
    if (respuesta.type != REDIS_REPLY_STRING && respuesta.type != REDIS_REPLY_STATUS) return {};
    return {respuesta.str, respuesta.len};
}

// HELLO 2 answers with names and values in turn, "role" among them.
std::string rolDe(const redisReply& hola) {
    if (hola.type != REDIS_REPLY_ARRAY) return {};
    for (std::size_t i = 0; i + 1 < hola.elements; i += 2)
        if (textoDe(*hola.element[i]) == "role") return std::string(textoDe(*hola.element[i + 1]));
    return {};
}

// " of host:port" where ROLE may be sent; nothing where it may not.
std::string deQuien(RedisConnection& conexion) {
    try {
        const RedisReply rol = conexion.command({"ROLE"});
        // A replica's answer has its primary's host and port second and third; a primary's third
        // element is a list, which the type check turns away.
        if (rol->type != REDIS_REPLY_ARRAY || rol->elements < 3 || rol->element[2]->type != REDIS_REPLY_INTEGER)
            return {};
        return " of " +
               HostPort{std::string(textoDe(*rol->element[1])), static_cast<std::uint16_t>(rol->element[2]->integer)}
                   .text();
    } catch (const IOError&) {
        // A refused ROLE costs only the address: the caller still throws its own error.
        return {};
    }
}

}  // namespace

void exigirPrimario(RedisConnection& conexion) {
    const RedisReply hola = conexion.command({"HELLO", "2"});
    const std::string rol = rolDe(*hola);
    if (rol == "master") return;
    const std::string operacion = "redis " + conexion.endpoint() + " HELLO";
    if (rol.empty()) throw ioError(operacion, "the answer names no role");
    throw ioError(operacion, "a " + rol + deQuien(conexion) +
                                 ", not a primary: a board is written on its primary only, so name the primary");
}
