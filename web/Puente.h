// The bridge: the HTTP listener, every connection it has taken, and the
// orderly stop. Everything runs on one thread, in one io_context: each
// connection does little (it copies lines), so one thread keeps a thousand
// of them with no locks and no shared state to guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio.hpp>

#include "Configuracion.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection the stop must close: an HTTP request or a browser's bridge.
class Conexion {
public:
    virtual ~Conexion() = default;
    virtual void cerrar() = 0;
    // Closes its sockets at once, so that every operation on them ends.
    virtual void abortar() = 0;
    // A page is told how many pages this bridge has now; a request is not.
    virtual void avisarPaginas(std::size_t) {}
};

class Puente {
public:
    Puente(asio::io_context& io, const Configuracion& config);
    Puente(const Puente&) = delete;
    Puente& operator=(const Puente&) = delete;

    // Listens on every local address; the port it got (the one asked for,
    // or the system's pick for 0). Throws boost::system::system_error.
    std::uint16_t escuchar();
    void aceptar();
    // Stops taking connections and closes every one, giving each browser
    // `espera` at most to take its close; then what is left is aborted, and
    // the io_context runs out of work.
    void parar(std::chrono::milliseconds espera);

    // Each live connection is on the list, so that the stop reaches it.
    std::uint64_t alta(std::weak_ptr<Conexion> conexion);
    void baja(std::uint64_t id);
    // A page whose WebSocket is open counts among the pages every page is
    // told of, from `paginaAbierta` until `paginaCerrada` (which may come twice).
    void paginaAbierta(std::uint64_t id);
    void paginaCerrada(std::uint64_t id);
    // The number the console gives the next browser.
    std::uint64_t siguienteNavegador() { return ++navegadores; }

    const Configuracion& config;
    asio::io_context& io;

private:
    void aceptado(const boost::system::error_code& error, tcp::socket socket);
    std::vector<std::shared_ptr<Conexion>> vivas() const;
    void cambioDePaginas();
    void avisarPaginas() const;

    tcp::acceptor escucha;
    asio::steady_timer descanso;  // after a failed accept
    asio::steady_timer limite;    // of the stop
    asio::steady_timer avisos;    // gathers changes of the page count
    bool avisoPendiente = false;
    std::map<std::uint64_t, std::weak_ptr<Conexion>> conexiones;
    std::set<std::uint64_t> paginas;  // ids of the connections that are open pages
    std::uint64_t ultimaConexion = 0;
    std::uint64_t navegadores = 0;
    bool parando = false;
};

// "host:port" of a peer, an IPv4 client of the dual-stack socket as IPv4.
std::string textoDe(const tcp::endpoint& extremo);
