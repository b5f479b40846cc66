// One HTTP connection: serves the page's files, refuses everything else,
// and hands a WebSocket upgrade from an admitted origin to a Navegador.
#pragma once

#include <memory>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Puente.h"

namespace beast = boost::beast;
namespace http = beast::http;

class Peticion : public Conexion, public std::enable_shared_from_this<Peticion> {
public:
    Peticion(Puente& puente, tcp::socket socket);
    ~Peticion() override;
    void empezar();
    void cerrar() override;
    void abortar() override { cerrar(); }

private:
    void leer();
    void leida(const beast::error_code& error);
    void responder(http::response<http::string_body> respuesta);
    void respondida(const beast::error_code& error, bool seguir);
    void subir(http::request<http::empty_body> peticion);

    Puente& puente;
    std::uint64_t id = 0;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::optional<http::response<http::string_body>> respuesta;
};

// The response to a request that is not a WebSocket upgrade: a file of the
// page, or 404, 405; every one with the page's security headers.
http::response<http::string_body> respuestaA(const http::request<http::empty_body>& peticion);
