// One browser's page: its WebSocket. The page is sent the board the bridge
// follows: what is still on it when the page opens, in large messages of
// many lines, then every line as it is stored; its figures go to the server
// through the bridge's writer sessions. One write to the page is
// outstanding at a time and nothing is queued for it but the board itself,
// so a page that stops reading holds its place on the board and no memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Cubeta.h"
#include "Entorno.h"
#include "Tablero.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The bridge's own text messages to the page.
// The next binary message is the start of a line longer than 1 MiB.
inline constexpr std::string_view avisoDeCorte = "cortada";
// `paginas N`: N pages on this bridge now.
inline constexpr std::string_view avisoDePaginas = "paginas ";
// A board begins: the lines up to `al dia` are what is still on it.
inline constexpr std::string_view avisoDePizarra = "pizarra";
// The board as it stood is all sent: every line after it is live.
inline constexpr std::string_view avisoDeAlDia = "al dia";
// Whether the server takes figures now.
inline constexpr std::string_view avisoSinEscritura = "escritura no";
inline constexpr std::string_view avisoConEscritura = "escritura si";
// `rol ver|dibujar|moderar`: what the page's key lets it do, on a board
// with keys, before its board.
inline constexpr std::string_view avisoDeRol = "rol ";
// Whether the board is locked: only moderators draw.
inline constexpr std::string_view avisoBloqueada = "bloqueada si";
inline constexpr std::string_view avisoDesbloqueada = "bloqueada no";

class Navegador : public Conexion, public std::enable_shared_from_this<Navegador> {
public:
    // `pagina`: the place the page holds for its client's address, or
    // nothing when that address holds all it may: then the page is told so
    // in the close frame. `clave`: that address, whose replay budget the
    // page draws on.
    Navegador(Entorno& entorno, Aula& aula, beast::tcp_stream stream, std::optional<Plaza> conexion,
              std::optional<Plaza> pagina, std::string desde, std::string clave, ip::address direccion);
    ~Navegador() override;
    // `recibido`: the upgrade request's text and whatever came after it.
    void empezar(std::string recibido);
    void cerrar() override;
    void abortar() override;
    void avisarPaginas(std::size_t cuantas) override;
    void avisarPizarra() override { mandar(); }
    void avisarEscritura(bool abiertas) override;
    void avisarBloqueo(bool si) override;
    std::optional<Rol> rol() const override { return rolActual; }
    void cerrarPorClave() override;
    void cerrarSiVetada() override;
    std::optional<std::chrono::steady_clock::time_point> quietaDesde() const override;
    void cederPlaza() override;

    // The largest message of board lines.
    static constexpr std::size_t mensajeMaximo = std::size_t{512} * 1024;

private:
    void aceptado(const beast::error_code& error);

    // ---- to the page ----
    void mandar();
    bool mandarDeLaPizarra();
    void mandarTexto(std::string texto);
    void mandarLineas(std::string_view lineas, bool cortada);
    void esperarReplay(Cubeta::Clock::duration cuanto);
    void paginaEscrita(const beast::error_code& error);

    // ---- from the page ----
    void leerPagina();
    void paginaLeida(const beast::error_code& error);
    void seguirLeyendo();
    // A message that begins with @ is an order to the bridge, never a
    // figure: the key, and a moderator's lock and bans.
    void orden(std::string_view texto);
    void tomarClave(std::string_view clave);
    void esperarClave();
    // Why this page may not send `figura`, or nothing when it may.
    std::optional<std::string> prohibido(std::string_view figura) const;
    void anotar(std::string_view accion) const;
    void rehusar(Rechazo rechazo, const std::string& porque);

    // Ends the session, in one place: the page gets `motivo` in its close
    // frame.
    void terminar(const websocket::close_reason& motivo);

    Entorno& entorno;
    Aula& aula;  // the board this page draws
    std::uint64_t id = 0;
    std::uint64_t numero;
    std::string desde;
    std::string clave;
    ip::address direccion;         // the client's, as banned networks name it
    std::optional<Rol> rolActual;  // none until a page of a board with keys gives its key
    // When it last drew; a page that never drew counts as quiet for a minute
    // already when it opens, so that viewers make room first, oldest first.
    std::chrono::steady_clock::time_point ultimaFigura = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    std::optional<Plaza> conexion, pagina;
    websocket::stream<beast::tcp_stream> ws;
    std::string recibido;  // the upgrade request, until the WebSocket has taken it

    // Where the page stands on the board: the era it was sent, the next
    // line, and while it is sent what was still on the board when it opened,
    // that moment.
    std::uint64_t era = 0;
    bool conEra = false;
    std::size_t siguiente = 0;
    std::optional<std::size_t> momento;
    std::vector<std::string> avisos;                            // the bridge's own text messages, in order
    std::string saliente;                                       // the message being written
    std::shared_ptr<const Tablero::Trozo> compartido;           // or the live piece being written
    std::optional<Tablero::Trozo> cortadaPorMandar;             // a cut line, after its notice
    std::unique_ptr<boost::asio::steady_timer> esperaDeReplay;  // the address's budget ran out
    std::unique_ptr<boost::asio::steady_timer> plazoDeClave;    // for a page of a board with keys to give its key
    bool abierto = false;                                       // the WebSocket is accepted
    bool escribiendo = false;                                   // a write to the page is outstanding
    bool leyendo = false;                                       // a read of the page is outstanding or waits for room
    beast::flat_buffer mensaje;                                 // the page's message
    Cubeta figuras, bytes;                                      // what the page may still send
    bool terminado = false;
};

}  // namespace web
