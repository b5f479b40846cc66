// A board kept in a Redis stream, followed with the server's own follower
// (`Seguidor`) on a thread of its own, and, behind Sentinel, its listener
// of failovers on another: the whole stream is read first, then every
// entry appended, each figure as the lines it holds. Redis gone, restarted
// or failed over, it goes on after the last entry it passed, and the
// console says so as the server's does; a stream whose ids went back is a
// new era, read again from its start. The threads never wait on the event
// loop but for a bound of what it has still to take.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Fuente.h"

namespace web {

// Opens the stream at `url` for following: Redis answers, the key holds a
// stream or nothing yet, and this user may read and follow it. Throws
// IOError, or std::invalid_argument for a URL that is not a usable one.
std::unique_ptr<Fuente> fuenteRedis(boost::asio::io_context& io, const std::string& url);

}  // namespace web
