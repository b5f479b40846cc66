#include "Navegador.h"

#include <algorithm>

#include "Consola.h"
#include "Figura.h"
#include "common/Protocolo.h"

namespace {

// The greeting as the server reads it, a line with its LF.
const std::string saludoConFin = std::string(saludo) + "\n";
constexpr std::size_t lectura = std::size_t{64} * 1024;
// Within this much silence a ping goes to the page, and a page that answers
// nothing in the same time again is dropped: a vanished tablet does not
// hold its server session, and a reverse proxy's idle limit (nginx: 60 s)
// never ends a quiet board.
constexpr auto silencioMaximo = std::chrono::seconds(40);
constexpr auto tiempoDeCierre = std::chrono::seconds(5);
// A page's message buffer of more than this is given back once written.
constexpr std::size_t mensajeRetenido = std::size_t{64} * 1024;

// A close frame's reason holds 123 bytes at most.
websocket::close_reason motivo(websocket::close_code codigo, std::string texto) {
    if (texto.size() > 123) texto.resize(123);
    return {codigo, texto};
}

void sinDemora(tcp::socket& socket) {
    beast::error_code ignorado;
    socket.set_option(tcp::no_delay(true), ignorado);
}

std::string_view verDe(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

Navegador::Navegador(Entorno& entorno, beast::tcp_stream stream, std::optional<Plaza> conexion,
                     std::optional<Plaza> pagina, std::string desde)
    : entorno(entorno),
      numero(entorno.registro.siguienteNavegador()),
      desde(std::move(desde)),
      conexion(std::move(conexion)),
      pagina(std::move(pagina)),
      ws(std::move(stream)),
      resolver(entorno.io),
      servidor(entorno.io),
      lineas(figuraMaxima),
      figuras(entorno.config.limites.figurasPorSegundo, entorno.config.limites.rafagaDeFiguras, Cubeta::Reloj::now()),
      bytes(entorno.config.limites.bytesPorSegundo, entorno.config.limites.rafagaDeBytes, Cubeta::Reloj::now()) {
    ++entorno.metricas.conexiones;
}

Navegador::~Navegador() {
    entorno.registro.paginaCerrada(id);
    entorno.registro.baja(id);
    --entorno.metricas.conexiones;
    if (pagina) {
        --entorno.metricas.paginas;
        consola("Navegador " + std::to_string(numero) + " desconectado");
    }
    entorno.paginaTerminada();
}

void Navegador::empezar(std::string texto) {
    id = entorno.registro.alta(weak_from_this());
    recibido = std::move(texto);
    sinDemora(beast::get_lowest_layer(ws).socket());
    websocket::stream_base::timeout tiempos{};
    tiempos.handshake_timeout = tiempoDeCierre;
    tiempos.idle_timeout = silencioMaximo;
    tiempos.keep_alive_pings = true;
    ws.set_option(tiempos);
    ws.read_message_max(figuraMaxima);
    // A server line goes out as one frame: Beast would cut it in 4 KiB
    // fragments, a system call each.
    ws.auto_fragment(false);
    ws.binary(true);
    ws.async_accept(asio::buffer(recibido),
                    [self = shared_from_this()](const beast::error_code& error) { self->aceptado(error); });
}

void Navegador::aceptado(const beast::error_code& error) {
    std::string().swap(recibido);
    if (error) return;
    if (!pagina) {
        terminar(motivo(websocket::close_code::try_again_later, "demasiadas paginas desde esta direccion"));
        return;
    }
    ++entorno.metricas.paginas;
    consola("Navegador " + std::to_string(numero) + " conectado desde " + desde);
    abierto = true;
    entorno.registro.paginaAbierta(id);
    conectar();
}

void Navegador::conectar() {
    const Direccion& destino = entorno.config.servidor;
    resolver.async_resolve(
        destino.host, std::to_string(destino.puerto),
        [self = shared_from_this()](const beast::error_code& error, const tcp::resolver::results_type& resultados) {
            if (error) {
                self->conectado(error);
                return;
            }
            asio::async_connect(
                self->servidor, resultados,
                [self](const beast::error_code& fallo, const tcp::endpoint&) { self->conectado(fallo); });
        });
}

void Navegador::conectado(const beast::error_code& error) {
    if (terminado) return;
    if (error) {
        ++entorno.metricas.fallosDeServidor;
        consola("Servidor no disponible para el navegador " + std::to_string(numero) + ".\r\n" +
                descripcion("connect " + entorno.config.servidor.texto(), error.message()));
        terminar(motivo(websocket::close_code::try_again_later, "servidor no disponible: " + error.message()));
        return;
    }
    sinDemora(servidor);
    asio::async_write(
        servidor, asio::buffer(saludoConFin),
        [self = shared_from_this()](const beast::error_code& fallo, std::size_t) { self->saludado(fallo); });
}

void Navegador::saludado(const beast::error_code& error) {
    if (terminado) return;
    if (error) {
        ++entorno.metricas.fallosDeServidor;
        terminar(motivo(websocket::close_code::try_again_later, "servidor no disponible: " + error.message()));
        return;
    }
    conServidor = true;
    leerServidor();
    leerPagina();
}

// ---- server to page ----

// The buffer is taken only once there is something to read, so that a
// thousand quiet sessions hold none.
// The page's writes are one at a time: a notice of the bridge's own goes
// between two lines, never inside a cut line's pair.
void Navegador::leerServidor() {
    if (terminado || escribiendo || !abierto) return;
    if (avisoPorMandar) return mandarAviso();
    if (!conServidor) return;
    if (const auto pieza = lineas.next()) return mandarAPagina(*pieza);
    if (esperandoServidor) return;
    esperandoServidor = true;
    servidor.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](const beast::error_code& error) { self->servidorLeido(error); });
}

void Navegador::avisarPaginas(std::size_t cuantas) {
    paginas = cuantas;
    avisoPorMandar = true;
    leerServidor();
}

void Navegador::mandarAviso() {
    avisoPorMandar = false;
    escribiendo = true;
    aviso = std::string(avisoDePaginas) + std::to_string(paginas);
    ws.text(true);
    ws.async_write(asio::buffer(aviso), [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->paginaEscrita(error);
    });
}

void Navegador::servidorLeido(beast::error_code error) {
    esperandoServidor = false;
    if (terminado) return;
    std::size_t leidos = 0;
    if (!error) {
        const auto hueco = lineas.space(lectura);
        leidos = servidor.read_some(asio::buffer(hueco.data(), hueco.size()), error);
        lineas.commit(leidos);
    }
    if (error) {
        // A server whose sessions are all taken closes the connection
        // before its first byte: that is the only way it says so.
        if (!servidorHablo) {
            ++entorno.metricas.fallosDeServidor;
            consola("Servidor lleno para el navegador " + std::to_string(numero));
            terminar(motivo(websocket::close_code::try_again_later, "servidor lleno"));
            return;
        }
        terminar(motivo(websocket::close_code::service_restart, "el servidor cerro la conexion"));
        return;
    }
    servidorHablo = true;
    leerServidor();
}

void Navegador::mandarAPagina(const LineCutter::Piece& pieza) {
    escribiendo = true;
    const auto escrito = [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->paginaEscrita(error);
    };
    if (pieza.cut) {
        cabezaPendiente = pieza.text;
        cabezaPorMandar = true;
        ws.text(true);
        ws.async_write(asio::buffer(avisoDeCorte), escrito);
        return;
    }
    ++entorno.metricas.lineasSalientes;
    entorno.metricas.bytesSalientes += pieza.text.size();
    ws.binary(true);
    ws.async_write(asio::buffer(pieza.text.data(), pieza.text.size()), escrito);
}

void Navegador::paginaEscrita(const beast::error_code& error) {
    escribiendo = false;
    if (terminado) return;
    if (error) {
        terminar(motivo(websocket::close_code::normal, ""));
        return;
    }
    if (cabezaPorMandar) {
        cabezaPorMandar = false;
        mandarAPagina(LineCutter::Piece{false, cabezaPendiente});
        return;
    }
    leerServidor();
}

// ---- page to server ----

void Navegador::leerPagina() {
    if (terminado) return;
    mensaje.clear();
    if (mensaje.capacity() > mensajeRetenido) mensaje.shrink_to_fit();
    ws.async_read(mensaje, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->paginaLeida(error);
    });
}

void Navegador::paginaLeida(const beast::error_code& error) {
    if (terminado) return;
    const std::string numeroVisto = std::to_string(numero);
    if (error) {
        // The page closed, went silent or sent more than 1 MiB (which the
        // stream has already refused with close code 1009).
        if (error == websocket::error::message_too_big) {
            entorno.metricas.rechazar(Rechazo::figura);
            consola("Figura rechazada del navegador " + numeroVisto + ": figura de mas de 1 MiB");
        }
        terminar(motivo(websocket::close_code::normal, ""));
        return;
    }
    const std::string_view figura = verDe(mensaje);
    if (const auto rechazo = motivoDeRechazo(figura)) {
        entorno.metricas.rechazar(Rechazo::figura);
        consola("Figura rechazada del navegador " + numeroVisto + ": " + std::string(*rechazo));
        terminar(motivo(websocket::close_code::policy_error, std::string(*rechazo)));
        return;
    }
    // A removal of many figures is one line, and counts as one.
    const auto ahora = Cubeta::Reloj::now();
    if (!figuras.tomar(1, ahora) || !bytes.tomar(static_cast<double>(figura.size()), ahora)) {
        entorno.metricas.rechazar(Rechazo::inundacion);
        consola("Navegador " + numeroVisto + " cerrado: demasiadas figuras por segundo");
        terminar(motivo(websocket::close_code::policy_error, "demasiadas figuras por segundo"));
        return;
    }
    ++entorno.metricas.figurasEntrantes;
    entorno.metricas.bytesEntrantes += figura.size();
    // The figure's LF goes after it in the same buffer: no copy of it.
    *static_cast<char*>(mensaje.prepare(1).data()) = '\n';
    mensaje.commit(1);
    asio::async_write(
        servidor, mensaje.data(),
        [self = shared_from_this()](const beast::error_code& fallo, std::size_t) { self->servidorEscrito(fallo); });
}

void Navegador::servidorEscrito(const beast::error_code& error) {
    if (terminado) return;
    if (error) {
        terminar(motivo(websocket::close_code::service_restart, "el servidor cerro la conexion"));
        return;
    }
    leerPagina();
}

// ---- the end ----

void Navegador::cerrar() { terminar(motivo(websocket::close_code::going_away, "la pasarela se detiene")); }

void Navegador::abortar() {
    terminado = true;
    beast::error_code ignorado;
    resolver.cancel();
    servidor.close(ignorado);
    beast::get_lowest_layer(ws).socket().close(ignorado);
}

void Navegador::terminar(const websocket::close_reason& razon) {
    if (terminado) return;
    terminado = true;
    entorno.registro.paginaCerrada(id);
    beast::error_code ignorado;
    resolver.cancel();
    servidor.shutdown(tcp::socket::shutdown_both, ignorado);
    servidor.close(ignorado);
    if (!ws.is_open()) {
        beast::get_lowest_layer(ws).socket().close(ignorado);
        return;
    }
    ws.async_close(razon, [self = shared_from_this()](const beast::error_code&) {
        beast::error_code nada;
        beast::get_lowest_layer(self->ws).socket().close(nada);
    });
}
