/*
 * Opens the board an argument names, choosing its kind by the argument's form alone, and hands it
 * on as a plain Pizarra where the kind no longer matters.
 */
#include "redis/PizarraElegida.h"

#include <sys/stat.h>

#include "common/IOError.h"
#include "redis/RedisUrl.h"

PizarraElegida elegirPizarra(const std::string& argumento, SiNoExiste siNoExiste, PizarraRedis::Uso uso) {
    if (looksLikeRedisUrl(argumento)) return std::make_unique<PizarraRedis>(argumento, parseRedisUrl(argumento), uso);
    struct stat estado {};
    if (siNoExiste == SiNoExiste::rehusar && ::stat(argumento.c_str(), &estado) != 0)
        throw ioError("stat " + argumento);
    return std::make_unique<PizarraFichero>(argumento);
}

std::unique_ptr<Pizarra> comoPizarra(PizarraElegida elegida) {
    // The return type is spelled out because std::visit needs the same one for both kinds.
    return std::visit([](auto& pizarra) -> std::unique_ptr<Pizarra> { return std::move(pizarra); }, elegida);
}
