// TEMPORARY STUB written by the lead so that the bridge links before the
// stream source exists: the helper building the stream source replaces this
// whole file.
#include "FuenteRedis.h"

#include <stdexcept>

std::unique_ptr<Fuente> fuenteRedis(boost::asio::io_context&, const std::string&) {
    throw std::invalid_argument("stream boards are not followed yet");
}
