// One HTTP connection: serves the page's files and the metrics, refuses
// everything else with the status a client expects, and hands a WebSocket
// upgrade from an admitted host and origin to a Navegador.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Entorno.h"
#include "Red.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

class Peticion : public Conexion, public std::enable_shared_from_this<Peticion> {
public:
    // `plaza`: the place the connection holds for its address (none for a
    // proxy the operator named).
    Peticion(Entorno& entorno, tcp::socket socket, ip::address par, std::optional<Plaza> plaza);
    ~Peticion() override;
    void empezar();
    void cerrar() override;
    void abortar() override { cerrar(); }

private:
    void esperar();
    void leer();
    void leida(beast::error_code error, std::size_t cabeza);
    void malFormada(const beast::error_code& error);
    void atender(http::request<http::empty_body> peticion);
    void responder(http::response<http::string_body> respuesta);
    void respondida(const beast::error_code& error, bool seguir);
    void subir(http::request<http::empty_body> peticion, Aula& aula, const std::string& clave,
               const ip::address& cliente);

    Entorno& entorno;
    std::uint64_t id = 0;
    beast::tcp_stream stream;
    ip::address par;  // the TCP peer
    std::optional<Plaza> plaza;
    asio::steady_timer espera;  // of an idle keep-alive connection
    std::string entrada;        // what came and was not yet taken: at most a request's head
    std::optional<http::request_parser<http::empty_body>> parser;
    std::optional<http::response<http::string_body>> respuesta;
    std::size_t atendidas = 0;  // requests answered on this connection
};

// The response to a request that is not a WebSocket upgrade: a file of a
// board's page, the list of public boards, or 301, 404, 405; every one with
// the page's security headers.
http::response<http::string_body> respuestaA(const http::request<http::empty_body>& peticion, const Entorno& entorno);

}  // namespace web
