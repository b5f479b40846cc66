#include "Peticion.h"

#include <boost/beast/websocket.hpp>

#include "Consola.h"
#include "Navegador.h"
#include "Origen.h"
#include "Pagina.h"

namespace {

constexpr auto tiempoDePeticion = std::chrono::seconds(30);
// A page request is a line and a few headers; no request has a body.
constexpr std::uint32_t cabecerasMaximas = 16 * 1024;
constexpr std::string_view rutaWebSocket = "/ws";

// Only the page's own script, style and WebSocket; no plug-ins, frames,
// forms or base URL; nothing else loads, inline script and style included.
constexpr std::string_view politicaDeContenido =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view sinConsulta(std::string_view destino) {
    return destino.substr(0, std::min(destino.find('?'), destino.find('#')));
}

http::response<http::string_body> respuestaVacia(const http::request<http::empty_body>& peticion, http::status estado) {
    http::response<http::string_body> respuesta{estado, peticion.version()};
    respuesta.set("Content-Security-Policy", politicaDeContenido);
    respuesta.set("X-Content-Type-Options", "nosniff");
    respuesta.set("Referrer-Policy", "no-referrer");
    respuesta.set(http::field::cache_control, "no-cache");
    respuesta.keep_alive(peticion.keep_alive());
    return respuesta;
}

http::response<http::string_body> texto(const http::request<http::empty_body>& peticion, http::status estado,
                                        std::string_view cuerpo) {
    auto respuesta = respuestaVacia(peticion, estado);
    respuesta.set(http::field::content_type, "text/plain; charset=utf-8");
    respuesta.body() = cuerpo;
    respuesta.prepare_payload();
    return respuesta;
}

}  // namespace

http::response<http::string_body> respuestaA(const http::request<http::empty_body>& peticion) {
    const bool cabeza = peticion.method() == http::verb::head;
    if (peticion.method() != http::verb::get && !cabeza) {
        auto respuesta = texto(peticion, http::status::method_not_allowed, "only GET and HEAD\n");
        respuesta.set(http::field::allow, "GET, HEAD");
        return respuesta;
    }
    const std::string_view ruta = sinConsulta(peticion.target());
    if (ruta == rutaWebSocket)
        return texto(peticion, http::status::upgrade_required, "this path takes WebSocket upgrades only\n");
    const Archivo* archivo = archivoDePagina(ruta);
    if (archivo == nullptr) return texto(peticion, http::status::not_found, "not found\n");
    auto respuesta = respuestaVacia(peticion, http::status::ok);
    respuesta.set(http::field::content_type, archivo->tipo);
    if (cabeza) {
        respuesta.content_length(archivo->contenido.size());
    } else {
        respuesta.body() = archivo->contenido;
        respuesta.prepare_payload();
    }
    return respuesta;
}

Peticion::Peticion(Puente& puente, tcp::socket socket) : puente(puente), stream(std::move(socket)) {}

Peticion::~Peticion() { puente.baja(id); }

void Peticion::empezar() {
    id = puente.alta(weak_from_this());
    leer();
}

void Peticion::cerrar() {
    beast::error_code ignorado;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignorado);
    stream.socket().close(ignorado);
}

void Peticion::leer() {
    parser.emplace();
    parser->header_limit(cabecerasMaximas);
    stream.expires_after(tiempoDePeticion);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](const beast::error_code& error, std::size_t) { self->leida(error); });
}

void Peticion::leida(const beast::error_code& error) {
    if (error) return;  // closed, timed out or malformed: the connection ends
    http::request<http::empty_body> peticion = parser->release();
    if (!websocket::is_upgrade(peticion)) return responder(respuestaA(peticion));
    if (sinConsulta(peticion.target()) != rutaWebSocket)
        return responder(texto(peticion, http::status::not_found, "not found\n"));
    const std::string_view origen = peticion[http::field::origin];
    if (!origenAdmitido(origen, peticion[http::field::host], puente.config.origenes)) {
        consola("Origen rechazado: " + visible(origen.empty() ? "(ninguno)" : origen));
        auto rechazo = texto(peticion, http::status::forbidden, "this origin may not connect\n");
        rechazo.keep_alive(false);
        return responder(std::move(rechazo));
    }
    subir(std::move(peticion));
}

void Peticion::responder(http::response<http::string_body> nueva) {
    respuesta = std::move(nueva);
    const bool seguir = respuesta->keep_alive();
    stream.expires_after(tiempoDePeticion);
    http::async_write(stream, *respuesta,
                      [self = shared_from_this(), seguir](const beast::error_code& error, std::size_t) {
                          self->respondida(error, seguir);
                      });
}

void Peticion::respondida(const beast::error_code& error, bool seguir) {
    if (error) return;
    if (!seguir) {
        beast::error_code ignorado;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignorado);
        return;
    }
    leer();
}

void Peticion::subir(http::request<http::empty_body> peticion) {
    stream.expires_never();
    beast::error_code sinPar;
    const auto par = stream.socket().remote_endpoint(sinPar);
    const std::string desde = sinPar ? std::string("?") : textoDe(par);
    // The buffer holds nothing past the request: a browser waits for the
    // handshake's answer before it sends a frame.
    std::make_shared<Navegador>(puente, std::move(stream), desde)->empezar(std::move(peticion));
}
