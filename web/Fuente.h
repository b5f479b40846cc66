// The board the bridge follows, whatever keeps it: a file beside the
// server, or a Redis stream. A source passes the whole board and then every
// line appended to it, in the board's order, to its `Oyente`, always on the
// bridge's event loop. What the server stores is read from the board itself,
// never from a session of the server, which passes only the newest figure of
// each pause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace web {

class Oyente {
public:
    virtual ~Oyente() = default;
    // One or more whole lines, each followed by one LF (the board's CR and
    // CR LF ends come as LF too), in the board's order.
    virtual void lineas(std::string_view enteras) = 0;
    // Every line passed so far is gone (the board was cut shorter, replaced,
    // or its stream's ids went back): what comes next is the new board from
    // its first line. `porque` says why, for the console.
    virtual void nuevaEra(std::string_view porque) = 0;
    // Every line the board held when last looked at has been passed: once
    // after the first read, and once after the read that follows each era.
    virtual void alDia() = 0;
};

class Fuente {
public:
    Fuente() = default;
    Fuente(const Fuente&) = delete;
    Fuente& operator=(const Fuente&) = delete;
    virtual ~Fuente() = default;

    // The board as the console names it.
    virtual std::string nombre() const = 0;
    // Reads the whole board, then follows it; `oyente` must outlive the
    // source. Throws IOError when the board cannot be read at all.
    virtual void empezar(Oyente& oyente) = 0;
    // Stops following: nothing reaches the `Oyente` after it returns.
    virtual void parar() = 0;
};

// The source for a board argument as the server takes it: a redis://,
// redis+unix:// or redis+sentinel:// URL names a stream, anything else a
// file, which must exist. Throws IOError, or std::invalid_argument for a
// Redis URL that is not a usable one.
std::unique_ptr<Fuente> abrirFuente(boost::asio::io_context& io, const std::string& board);

}  // namespace web
