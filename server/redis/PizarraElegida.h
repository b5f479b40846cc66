// The board a command-line argument names, of the kind it names: the one
// place where the server and the board tool tell a stream in Redis from a
// file.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "board/Pizarra.h"
#include "board/PizarraFichero.h"
#include "redis/PizarraRedis.h"

using PizarraElegida = std::variant<std::unique_ptr<PizarraFichero>, std::unique_ptr<PizarraRedis>>;

// What becomes of a file board where nothing is at the path.
enum class SiNoExiste { crear, rehusar };

// A Redis URL names a stream (see looksLikeRedisUrl), anything else a file.
// Throws IOError when the board cannot be opened (rehusar: when nothing is
// at a file board's path), std::invalid_argument for a Redis URL that is
// not a usable one. `uso` is what is asked of a stream, which its checks at
// opening look at.
PizarraElegida elegirPizarra(const std::string& argumento, SiNoExiste siNoExiste = SiNoExiste::crear,
                             PizarraRedis::Uso uso = PizarraRedis::Uso::servir);

// The board, whatever its kind.
std::unique_ptr<Pizarra> comoPizarra(PizarraElegida elegida);
