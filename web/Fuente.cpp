#include "Fuente.h"

#include "FuenteFichero.h"
#include "FuenteRedis.h"

namespace web {

namespace {

bool esUrlDeRedis(std::string_view board) {
    return board.starts_with("redis://") || board.starts_with("redis+unix://") ||
           board.starts_with("redis+sentinel://") || board.starts_with("rediss://");
}

}  // namespace

std::unique_ptr<Fuente> abrirFuente(boost::asio::io_context& io, const std::string& board) {
    if (esUrlDeRedis(board)) return fuenteRedis(io, board);
    return std::make_unique<FuenteFichero>(io, board);
}

}  // namespace web
