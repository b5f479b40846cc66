// A board kept in a Redis stream, followed with the server's own follower.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Fuente.h"

std::unique_ptr<Fuente> fuenteRedis(boost::asio::io_context& io, const std::string& url);
