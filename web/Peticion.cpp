#include "Peticion.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <boost/range/iterator_range.hpp>

#include <boost/beast/websocket.hpp>

#include "Consola.h"
#include "Navegador.h"
#include "Origen.h"
#include "Pagina.h"

namespace web {

namespace {

// A page request is a line and a few headers; no request has a body.
constexpr std::uint32_t cabecerasMaximas = 16 * 1024;
constexpr std::size_t camposMaximos = 100;
constexpr std::string_view rutaWebSocket = "/ws";
constexpr std::string_view rutaMetricas = "/metrics";
constexpr std::string_view reintento = "5";  // seconds a refused client is asked to wait

// Only the page's own script, style and WebSocket; no plug-ins, frames,
// forms or base URL; nothing else loads, inline script and style included.
constexpr std::string_view politicaDeContenido =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view sinConsulta(std::string_view destino) {
    return destino.substr(0, std::min(destino.find('?'), destino.find('#')));
}

http::response<http::string_body> respuestaVacia(unsigned version, bool seguir, http::status estado) {
    http::response<http::string_body> respuesta{estado, version};
    respuesta.set("Content-Security-Policy", politicaDeContenido);
    respuesta.set("X-Content-Type-Options", "nosniff");
    respuesta.set("Referrer-Policy", "no-referrer");
    respuesta.set(http::field::cache_control, "no-cache");
    respuesta.keep_alive(seguir);
    return respuesta;
}

http::response<http::string_body> texto(unsigned version, bool seguir, http::status estado, std::string_view cuerpo) {
    auto respuesta = respuestaVacia(version, seguir, estado);
    respuesta.set(http::field::content_type, "text/plain; charset=utf-8");
    respuesta.body() = cuerpo;
    respuesta.prepare_payload();
    return respuesta;
}

http::response<http::string_body> texto(const http::request<http::empty_body>& peticion, http::status estado,
                                        std::string_view cuerpo) {
    return texto(peticion.version(), peticion.keep_alive(), estado, cuerpo);
}

// A refusal that ends the connection, for what was not a request the
// bridge could read to its end.
http::response<http::string_body> final(http::status estado, std::string_view cuerpo) {
    return texto(11, false, estado, cuerpo);
}

bool esCabeza(const http::request<http::empty_body>& peticion) { return peticion.method() == http::verb::head; }

}  // namespace

namespace {

// Where a path leads: the board it is of and the path within that board's
// page, or the list of boards at `/`.
struct Lugar {
    Aula* aula = nullptr;
    std::string_view ruta;  // within the board's page: "/", "/pizarra.js", "/ws"
    bool lista = false;     // `/` of a bridge of many boards
    bool sinBarra = false;  // `/b/<name>`, which a browser must ask as `/b/<name>/`
};

Lugar lugarDe(const Entorno& entorno, std::string_view ruta) {
    if (!entorno.variasAulas()) return {entorno.aula(""), ruta};
    if (ruta == "/") return {nullptr, ruta, true};
    constexpr std::string_view prefijo = "/b/";
    if (!ruta.starts_with(prefijo)) return {nullptr, ruta};
    const std::string_view resto = ruta.substr(prefijo.size());
    const std::size_t barra = resto.find('/');
    Aula* aula = entorno.aula(resto.substr(0, barra));
    if (aula == nullptr) return {};
    if (barra == std::string_view::npos) return {aula, {}, false, true};
    return {aula, resto.substr(barra)};
}

// The boards marked public, as links; names are of a-z, 0-9 and - only.
std::string listaDeAulas(const Entorno& entorno) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"es\">\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\">\n<title>Pizarras</title>\n<h1>Pizarras</h1>\n<ul>\n";
    for (const auto& aula : entorno.todasLasAulas())
        if (aula->datos.publica)
            html += "<li><a href=\"/b/" + aula->datos.nombre + "/\">" + aula->datos.nombre + "</a></li>\n";
    return html + "</ul>\n";
}

}  // namespace

http::response<http::string_body> respuestaA(const http::request<http::empty_body>& peticion, const Entorno& entorno) {
    const bool cabeza = esCabeza(peticion);
    if (peticion.method() != http::verb::get && !cabeza) {
        auto respuesta = texto(peticion, http::status::method_not_allowed, "only GET and HEAD\n");
        respuesta.set(http::field::allow, "GET, HEAD");
        return respuesta;
    }
    const std::string_view ruta = sinConsulta(peticion.target());
    const Lugar lugar = lugarDe(entorno, ruta);
    if (lugar.sinBarra) {
        auto respuesta = texto(peticion, http::status::moved_permanently, "the board is at its path with a slash\n");
        respuesta.set(http::field::location, std::string(ruta) + "/");
        return respuesta;
    }
    if (lugar.ruta == rutaWebSocket && lugar.aula != nullptr)
        return texto(peticion, http::status::upgrade_required, "this path takes WebSocket upgrades only\n");
    std::string_view tipo, contenido;
    std::string lista;
    if (lugar.lista) {
        lista = listaDeAulas(entorno);
        tipo = "text/html; charset=utf-8";
        contenido = lista;
    } else if (const Archivo* archivo = archivoDePagina(lugar.aula != nullptr ? lugar.ruta : ruta);
               archivo != nullptr && (lugar.aula != nullptr || archivo->ruta == "/favicon.svg")) {
        tipo = archivo->tipo;
        contenido = archivo->contenido;
    } else {
        return texto(peticion, http::status::not_found, "not found\n");
    }
    auto respuesta = respuestaVacia(peticion.version(), peticion.keep_alive(), http::status::ok);
    respuesta.set(http::field::content_type, tipo);
    if (cabeza) {
        respuesta.content_length(contenido.size());
    } else {
        respuesta.body() = contenido;
        respuesta.prepare_payload();
    }
    return respuesta;
}

Peticion::Peticion(Entorno& entorno, tcp::socket socket, ip::address par, std::optional<Plaza> plaza)
    : entorno(entorno), stream(std::move(socket)), par(std::move(par)), plaza(std::move(plaza)), espera(entorno.io) {
    ++entorno.metricas.conexiones;
}

Peticion::~Peticion() {
    entorno.registro.baja(id);
    --entorno.metricas.conexiones;
}

void Peticion::empezar() {
    id = entorno.registro.alta(weak_from_this());
    leer();
}

void Peticion::cerrar() {
    beast::error_code ignorado;
    espera.cancel();
    stream.socket().shutdown(tcp::socket::shutdown_both, ignorado);
    stream.socket().close(ignorado);
}

// Between requests a connection may be idle for the keep-alive time; once
// the next one starts it has the request time to come whole.
void Peticion::esperar() {
    if (!entrada.empty()) return leer();  // pipelined: the next request has come already
    espera.expires_after(entorno.config.limites.esperaEntrePeticiones);
    espera.async_wait([self = shared_from_this()](const beast::error_code& error) {
        if (!error) self->cerrar();
    });
    stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& error) {
        self->espera.cancel();
        if (!error) self->leer();
    });
}

// The request's head is read whole, up to its limit in bytes, and its
// lines counted, before the parser sees a byte of it: Beast's own limit lets
// tens of thousands of empty fields through.
void Peticion::leer() {
    parser.emplace();
    parser->header_limit(cabecerasMaximas);
    parser->eager(false);
    stream.expires_after(entorno.config.limites.tiempoDePeticion);
    asio::async_read_until(stream, asio::dynamic_buffer(entrada, cabecerasMaximas), "\r\n\r\n",
                           [self = shared_from_this()](const beast::error_code& error, std::size_t cabeza) {
                               self->leida(error, cabeza);
                           });
}

void Peticion::leida(beast::error_code error, std::size_t cabeza) {
    if (error == asio::error::not_found) error = http::error::header_limit;
    if (error) return malFormada(error);
    const std::string_view texto = std::string_view(entrada).substr(0, cabeza);
    if (static_cast<std::size_t>(std::count(texto.begin(), texto.end(), '\n')) > camposMaximos + 2)
        return malFormada(http::error::header_limit);
    const std::size_t tomados = parser->put(asio::buffer(texto.data(), texto.size()), error);
    if (!error && !parser->is_header_done()) error = http::error::partial_message;
    if (error) return malFormada(error);
    entrada.erase(0, tomados);
    atender(parser->release());
}

// What did not come as a whole request: closed, timed out, too long or
// malformed. The client learns why where a status can say it.
void Peticion::malFormada(const beast::error_code& error) {
    const std::string clave = claveDeCliente(par);
    if (error == beast::error::timeout) {
        entorno.rechazar(Rechazo::tiempo, clave, "Peticion rechazada desde " + clave + ": no llego entera a tiempo");
        return;
    }
    // A client that went is no refusal; only what Beast's parser refused is.
    if (error == http::error::end_of_stream ||
        error.category() != http::make_error_code(http::error::bad_target).category())
        return;
    entorno.rechazar(Rechazo::peticion, clave, "Peticion rechazada desde " + clave + ": " + visible(error.message()));
    if (error == http::error::header_limit) {
        // Beast says the same of a long request line and of long headers:
        // only the line's end tells them apart.
        const bool lineaEntera = entrada.find("\r\n") != std::string::npos;
        return responder(lineaEntera ? final(http::status::request_header_fields_too_large, "headers too large\n")
                                     : final(http::status::uri_too_long, "request line too long\n"));
    }
    responder(final(http::status::bad_request, "bad request\n"));
}

void Peticion::atender(http::request<http::empty_body> peticion) {
    ++atendidas;
    // A body is never read: the connection ends after the answer.
    const bool conCuerpo = !parser->is_done();
    if (conCuerpo || atendidas >= entorno.config.limites.peticionesPorConexion) peticion.keep_alive(false);
    const std::string clave = claveDeCliente(par);
    if (peticion.version() >= 11 && peticion.find(http::field::host) == peticion.end()) {
        entorno.rechazar(Rechazo::peticion, clave, "Peticion rechazada desde " + clave + ": HTTP/1.1 sin Host");
        return responder(final(http::status::bad_request, "HTTP/1.1 needs a Host header\n"));
    }
    const std::string_view host = peticion[http::field::host];
    if ((peticion.version() >= 11 || !host.empty()) && !entorno.config.hosts.admitido(host)) {
        entorno.rechazar(Rechazo::host, clave, "Host rechazado desde " + clave + ": " + visible(host));
        auto rechazo = texto(peticion, http::status::misdirected_request, "this host name is not served here\n");
        rechazo.keep_alive(false);
        return responder(std::move(rechazo));
    }
    const bool porProxy = entorno.config.proxies.contienen(par);
    std::vector<std::string_view> reenvios;
    for (const auto& campo : boost::make_iterator_range(peticion.equal_range("X-Forwarded-For")))
        reenvios.push_back(campo.value());
    ip::address cliente = par;
    if (porProxy && !reenvios.empty()) {
        const auto reenviado = clienteReenviado(reenvios, entorno.config.proxies);
        if (!reenviado) {
            entorno.rechazar(Rechazo::peticion, clave,
                             "Peticion rechazada desde " + clave + ": X-Forwarded-For que no nombra una direccion");
            return responder(final(http::status::bad_request, "X-Forwarded-For names no address\n"));
        }
        cliente = *reenviado;
    }
    const std::string claveCliente = claveDeCliente(cliente);
    const std::string_view ruta = sinConsulta(peticion.target());
    // A request a proxy forwarded, from a proxy the bridge was not told to
    // trust, is the internet's however near the proxy is: never /metrics.
    const bool reenviadaSinConfianza = !porProxy && !reenvios.empty();
    if (ruta == rutaMetricas && (peticion.method() == http::verb::get || esCabeza(peticion)) &&
        !reenviadaSinConfianza && entorno.config.metricas.contienen(cliente)) {
        auto respuesta = texto(peticion, http::status::ok, entorno.metricas.texto(lineasDeConsolaPerdidas()));
        respuesta.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        if (esCabeza(peticion)) respuesta.body().clear();
        return responder(std::move(respuesta));
    }
    if (conCuerpo || !websocket::is_upgrade(peticion)) {
        auto respuesta = respuestaA(peticion, entorno);
        if (respuesta.result() == http::status::method_not_allowed)
            entorno.rechazar(Rechazo::peticion, clave,
                             "Peticion rechazada desde " + clave + ": metodo " + visible(peticion.method_string()));
        return responder(std::move(respuesta));
    }
    Aula* aula = lugarDe(entorno, ruta).aula;
    if (aula == nullptr || lugarDe(entorno, ruta).ruta != rutaWebSocket)
        return responder(texto(peticion, http::status::not_found, "not found\n"));
    const std::string_view origen = peticion[http::field::origin];
    if (!origenAdmitido(origen, host, entorno.config.origenes, porProxy)) {
        entorno.rechazar(Rechazo::origen, claveCliente,
                         "Origen rechazado: " + (origen.empty() ? std::string("(ninguno)") : visible(origen)));
        auto rechazo = texto(peticion, http::status::forbidden, "this origin may not connect\n");
        rechazo.keep_alive(false);
        return responder(std::move(rechazo));
    }
    subir(std::move(peticion), *aula, claveCliente, cliente);
}

void Peticion::responder(http::response<http::string_body> nueva) {
    respuesta = std::move(nueva);
    if (respuesta->result() == http::status::too_many_requests ||
        respuesta->result() == http::status::service_unavailable)
        respuesta->set(http::field::retry_after, reintento);
    const bool seguir = respuesta->keep_alive();
    stream.expires_after(entorno.config.limites.tiempoDePeticion);
    http::async_write(stream, *respuesta,
                      [self = shared_from_this(), seguir](const beast::error_code& error, std::size_t) {
                          self->respondida(error, seguir);
                      });
}

void Peticion::respondida(const beast::error_code& error, bool seguir) {
    respuesta.reset();
    if (error) return;
    if (!seguir) {
        beast::error_code ignorado;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignorado);
        return;
    }
    esperar();
}

void Peticion::subir(http::request<http::empty_body> peticion, Aula& aula, const std::string& clave,
                     const ip::address& cliente) {
    if (aula.moderacion.vetada(cliente, Moderacion::Clock::now())) {
        entorno.rechazar(Rechazo::veto, clave, aula.titulo() + ": pagina rechazada desde " + clave + ": vetada");
        auto rechazo = texto(peticion, http::status::forbidden, "this address is banned from this board\n");
        rechazo.keep_alive(false);
        return responder(std::move(rechazo));
    }
    stream.expires_never();
    const Limites& limites = entorno.config.limites;
    std::optional<Plaza> pagina =
        entorno.registro.plazaDePagina(cuposDe(cliente, clave, limites.paginasPorDireccion, limites.paginasPorRed));
    if (!pagina)
        entorno.rechazar(Rechazo::paginasPorDireccion, clave,
                         "Pagina rechazada desde " + clave + ": demasiadas paginas desde esa direccion o su red");
    // The WebSocket reads the request again, from its own text and what came
    // after it, so that a frame sent right behind the request is not lost.
    std::ostringstream texto;
    texto << peticion.base();
    std::string recibido = texto.str();
    recibido.append(entrada);
    // The console names the TCP peer with its port, or the address a named
    // proxy forwarded.
    beast::error_code sinPar;
    const auto extremo = stream.socket().remote_endpoint(sinPar);
    const std::string desde = cliente == par && !sinPar ? textoDe(extremo.address(), extremo.port()) : textoDe(cliente);
    std::make_shared<Navegador>(entorno, aula, std::move(stream), std::move(plaza), std::move(pagina), desde, clave,
                                cliente)
        ->empezar(std::move(recibido));
}

}  // namespace web
