// One browser's bridge: its WebSocket and its own TCP session with the
// pizarra server. Each server line goes to the page as one binary message;
// each message of the page goes to the server as one figure line. Only one
// write to each side is outstanding, and neither side is read while a write
// to the other is pending, so a page or a server that stops reading holds
// this session only, with at most one line each way in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Cubeta.h"
#include "Entorno.h"
#include "LineCutter.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The text message that comes before the start of a server line longer
// than 1 MiB: the page lists that line as cut.
inline constexpr std::string_view avisoDeCorte = "cortada";

class Navegador : public Conexion, public std::enable_shared_from_this<Navegador> {
public:
    // `pagina`: the place the page holds for its client's address, or
    // nothing when that address holds all it may: then the page is told so
    // in the close frame.
    Navegador(Entorno& entorno, beast::tcp_stream stream, std::optional<Plaza> conexion, std::optional<Plaza> pagina,
              std::string desde);
    ~Navegador() override;
    // `recibido`: the upgrade request's text and whatever came after it.
    void empezar(std::string recibido);
    void cerrar() override;
    void abortar() override;

private:
    void aceptado(const beast::error_code& error);
    void conectar();
    void conectado(const beast::error_code& error);
    void saludado(const beast::error_code& error);

    void leerServidor();
    void servidorLeido(beast::error_code error);
    void mandarAPagina(const LineCutter::Piece& pieza);
    void paginaEscrita(const beast::error_code& error);

    void leerPagina();
    void paginaLeida(const beast::error_code& error);
    void servidorEscrito(const beast::error_code& error);

    // Ends the session, in one place: the server's connection is closed and
    // the page gets `motivo` in its close frame.
    void terminar(const websocket::close_reason& motivo);

    Entorno& entorno;
    std::uint64_t id = 0;
    std::uint64_t numero;
    std::string desde;
    std::optional<Plaza> conexion, pagina;
    websocket::stream<beast::tcp_stream> ws;
    std::string recibido;  // the upgrade request, until the WebSocket has taken it
    tcp::resolver resolver;
    tcp::socket servidor;
    LineCutter lineas;
    std::string_view cabezaPendiente;  // a cut line's start, sent after its notice
    bool cabezaPorMandar = false;
    bool servidorHablo = false;  // a byte came from the server
    beast::flat_buffer mensaje;  // the page's message, then its figure line being written to the server
    Cubeta figuras, bytes;       // what the page may still send
    bool terminado = false;
};
