/*
 * Opens a board by its name and turns its stream of arbitrary pieces into whole lines, joining
 * those that span pieces.
 */
#include "Lineas.h"

#include <sys/stat.h>

#include "common/IOError.h"
#include "common/LineEnds.h"
#include "board/PizarraFichero.h"
#include "redis/PizarraRedis.h"
#include "redis/RedisUrl.h"

namespace tools {

std::unique_ptr<Pizarra> abrirPizarra(const std::string& board, bool mustExist) {
    // `mustExist` has no effect on this branch; only the file path is checked here.
    if (looksLikeRedisUrl(board)) return std::make_unique<PizarraRedis>(board, parseRedisUrl(board));
    struct stat status {};
    if (mustExist && ::stat(board.c_str(), &status) != 0) throw ioError("stat " + board);
    return std::make_unique<PizarraFichero>(board);
}

void cadaLinea(Pizarra& pizarra, const std::function<void(std::string_view)>& porLinea) {
    const auto lectura = pizarra.abrirParaLeer();
    LineEnds ends;
    // Pieces "ab" and "c\nd" give the lines "abc" and "d". The view handed to `porLinea` points
    // into the piece or this buffer, both reused, so a callback must copy what it keeps.
    std::string partial;  // a line begun in an earlier piece
    for (std::span<char> piece = lectura->siguiente(); !piece.empty(); piece = lectura->siguiente()) {
        std::string_view text(piece.data(), ends.normalize(piece.data(), piece.size()));
        for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n')) {
            if (partial.empty()) {
                porLinea(text.substr(0, lf));
            } else {
                partial.append(text.substr(0, lf));
                porLinea(partial);
                partial.clear();
            }
            text.remove_prefix(lf + 1);
        }
        partial.append(text);
    }
    // A board that ends in a line end leaves nothing here, so no extra empty line is reported.
    if (!partial.empty()) porLinea(partial);
}

}  // namespace tools
