// The bridge's HTTP listener: takes each connection, refuses at once what
// is over a limit (a full bridge, an address that holds too many), keeps a
// spare descriptor for a full descriptor table, and hands the rest to a
// Peticion. Everything runs on one thread, in one io_context: each
// connection does little (it copies lines), so one thread keeps a thousand
// of them with no locks.
#pragma once

#include <cstdint>

#include <boost/asio.hpp>

#include "Entorno.h"
#include "common/Fd.h"

namespace web {

using tcp = boost::asio::ip::tcp;

class Aceptador {
public:
    explicit Aceptador(Entorno& entorno);
    Aceptador(const Aceptador&) = delete;
    Aceptador& operator=(const Aceptador&) = delete;

    // Listens on every local address; the port it got (the one asked for,
    // or the system's pick for 0). Throws boost::system::system_error.
    std::uint16_t escuchar();
    void aceptar();
    // Takes no more connections.
    void parar();

private:
    void aceptado(const boost::system::error_code& error, tcp::socket socket);
    void fallido(const boost::system::error_code& error);
    void repartir(tcp::socket socket);

    Entorno& entorno;
    tcp::acceptor escucha;
    asio::steady_timer descanso;  // after a failed accept
    Fd repuesto;                  // given up to take and close a connection when none is left
    bool parado = false;
};

// A refusal sent as the connection is taken, before its request is read:
// what the client sent so far is read and dropped (so that the close does
// not reset the answer away), the answer written if the socket takes it
// at once, and the connection closed.
void rechazarYa(tcp::socket& socket, unsigned estado, std::string_view razon);

}  // namespace web
