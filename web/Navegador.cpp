#include "Navegador.h"

#include <algorithm>
#include <charconv>

#include "Consola.h"
#include "Mensaje.h"
#include "Numeracion.h"
#include "common/IOError.h"

namespace web {

namespace {

// Within this much silence a ping goes to the page, and a page that answers
// nothing in the same time again is dropped: a vanished tablet does not
// hold its place, and a reverse proxy's idle limit (nginx: 60 s) never ends
// a quiet board.
constexpr auto silencioMaximo = std::chrono::seconds(40);
constexpr auto tiempoDeCierre = std::chrono::seconds(5);
// A page's message buffer of more than this is given back once written.
constexpr std::size_t mensajeRetenido = std::size_t{64} * 1024;
// What the kernel may hold for one page (Linux doubles the value set, so
// 512 KiB in all): ten thousand pages that never read take 5 GiB at most
// rather than the machine's whole TCP memory, and a page 100 ms away is
// still sent 5 MB a second.
constexpr int envioMaximo = 256 * 1024;

// A close frame's reason holds 123 bytes at most.
websocket::close_reason motivo(websocket::close_code codigo, std::string texto) {
    if (texto.size() > 123) texto.resize(123);
    return {codigo, texto};
}

std::string_view verDe(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

Navegador::Navegador(Entorno& entorno, Aula& aula, beast::tcp_stream stream, std::optional<Plaza> conexion,
                     std::optional<Plaza> pagina, std::string desde, std::string clave, ip::address direccion)
    : entorno(entorno),
      aula(aula),
      numero(entorno.registro.siguienteNavegador()),
      desde(std::move(desde)),
      clave(std::move(clave)),
      direccion(std::move(direccion)),
      conexion(std::move(conexion)),
      pagina(std::move(pagina)),
      ws(std::move(stream)),
      figuras(entorno.config.limites.figurasPorSegundo, entorno.config.limites.rafagaDeFiguras, Cubeta::Clock::now()),
      bytes(entorno.config.limites.bytesPorSegundo, entorno.config.limites.rafagaDeBytes, Cubeta::Clock::now()) {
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
    beast::error_code ignorado;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignorado);
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(envioMaximo), ignorado);
    websocket::stream_base::timeout tiempos{};
    tiempos.handshake_timeout = tiempoDeCierre;
    tiempos.idle_timeout = silencioMaximo;
    tiempos.keep_alive_pings = true;
    ws.set_option(tiempos);
    ws.read_message_max(figuraMaxima);
    // A message of board lines goes out as one frame: Beast would cut it in
    // 4 KiB fragments, a system call each.
    ws.auto_fragment(false);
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
    entorno.registro.paginaAbierta(id, aula.datos.nombre);
    // A board with keys waits for the page's key before its first line,
    // for a while.
    if (!aula.conClaves())
        rolActual = Rol::dibujar;
    else
        esperarClave();
    mandar();
    leerPagina();
}

// ---- to the page ----

// The bridge's notices go between two messages of lines; the board's lines
// go as the page takes them.
void Navegador::mandar() {
    if (terminado || !abierto || escribiendo || esperaDeReplay) return;
    if (!avisos.empty()) {
        std::string texto = std::move(avisos.front());
        avisos.erase(avisos.begin());
        return mandarTexto(std::move(texto));
    }
    if (cortadaPorMandar) {
        saliente = std::move(cortadaPorMandar->texto);
        cortadaPorMandar.reset();
        return mandarLineas(saliente, false);
    }
    mandarDeLaPizarra();
}

void Navegador::avisarPaginas(std::size_t cuantas) {
    // Only the newest count matters: an older one still waiting is replaced.
    const auto viejo = std::find_if(avisos.begin(), avisos.end(),
                                    [](const std::string& aviso) { return aviso.starts_with(avisoDePaginas); });
    std::string aviso = std::string(avisoDePaginas) + std::to_string(cuantas);
    if (viejo != avisos.end())
        *viejo = std::move(aviso);
    else
        avisos.push_back(std::move(aviso));
    mandar();
}

void Navegador::avisarEscritura(bool abiertas) {
    if (!conEra) return;  // said with the board's start
    avisos.emplace_back(abiertas ? avisoConEscritura : avisoSinEscritura);
    mandar();
}

// False when there is nothing to send now.
bool Navegador::mandarDeLaPizarra() {
    const Seguimiento& seguimiento = aula.seguimiento;
    const Tablero& tablero = seguimiento.tablero();
    if (!rolActual) return false;
    if (!conEra || era != tablero.era()) {
        if (!seguimiento.leida()) return false;
        conEra = true;
        era = tablero.era();
        siguiente = 0;
        momento = tablero.lineas();
        if (!aula.escritores.disponibles()) avisos.emplace_back(avisoSinEscritura);
        mandarTexto(std::string(avisoDePizarra));
        return true;
    }
    if (momento) {
        if (siguiente >= *momento) {
            momento.reset();
            mandarTexto(std::string(avisoDeAlDia));
            return true;
        }
        if (const auto espera = entorno.replay(clave, mensajeMaximo); espera > Cubeta::Clock::duration::zero()) {
            esperarReplay(espera);
            return false;
        }
        // A moderator is given the board as stored, its removals with what
        // they took, so that any of them can be taken back from the page.
        const bool entera = aula.conClaves() && rolActual == Rol::moderar;
        Tablero::Trozo trozo =
            entera ? tablero.todas(siguiente, mensajeMaximo) : tablero.vivas(siguiente, *momento, mensajeMaximo);
        siguiente = trozo.hasta;
        if (trozo.texto.empty()) return mandarDeLaPizarra();
        saliente = std::move(trozo.texto);
        mandarLineas(saliente, trozo.cortada);
        return true;
    }
    if (siguiente >= tablero.lineas()) return false;
    compartido = tablero.todasCompartidas(siguiente, mensajeMaximo);
    siguiente = compartido->hasta;
    mandarLineas(compartido->texto, compartido->cortada);
    return true;
}

void Navegador::esperarReplay(Cubeta::Clock::duration cuanto) {
    esperaDeReplay = std::make_unique<asio::steady_timer>(entorno.io, cuanto);
    esperaDeReplay->async_wait([self = shared_from_this()](const beast::error_code&) {
        self->esperaDeReplay.reset();
        self->mandar();
    });
}

void Navegador::mandarTexto(std::string texto) {
    escribiendo = true;
    saliente = std::move(texto);
    ws.text(true);
    ws.async_write(asio::buffer(saliente), [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->paginaEscrita(error);
    });
}

// A cut line goes after its notice, alone.
void Navegador::mandarLineas(std::string_view lineas, bool cortada) {
    if (cortada) {
        cortadaPorMandar = Tablero::Trozo{std::string(lineas), 0, false};
        compartido.reset();
        return mandarTexto(std::string(avisoDeCorte));
    }
    escribiendo = true;
    entorno.metricas.lineasSalientes += static_cast<std::uint64_t>(std::count(lineas.begin(), lineas.end(), '\n'));
    entorno.metricas.bytesSalientes += lineas.size();
    ws.binary(true);
    ws.async_write(
        asio::buffer(lineas.data(), lineas.size()),
        [self = shared_from_this()](const beast::error_code& error, std::size_t) { self->paginaEscrita(error); });
}

void Navegador::paginaEscrita(const beast::error_code& error) {
    escribiendo = false;
    compartido.reset();
    if (saliente.capacity() > mensajeRetenido) std::string().swap(saliente);
    if (terminado) return;
    if (error) {
        terminar(motivo(websocket::close_code::normal, ""));
        return;
    }
    mandar();
}

// ---- from the page ----

void Navegador::leerPagina() {
    if (terminado) return;
    leyendo = true;
    mensaje.clear();
    if (mensaje.capacity() > mensajeRetenido) mensaje.shrink_to_fit();
    ws.async_read(mensaje, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->paginaLeida(error);
    });
}

void Navegador::paginaLeida(const beast::error_code& error) {
    leyendo = false;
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
    if (figura.starts_with('@')) return orden(figura);
    if (const auto porque = prohibido(figura)) return rehusar(Rechazo::clave, *porque);
    if (const auto rechazo = motivoDeRechazo(figura)) {
        entorno.metricas.rechazar(Rechazo::figura);
        consola("Figura rechazada del navegador " + numeroVisto + ": " + std::string(*rechazo));
        terminar(motivo(websocket::close_code::policy_error, std::string(*rechazo)));
        return;
    }
    // A removal of many figures is one line, and counts as one.
    const auto ahora = Cubeta::Clock::now();
    if (!figuras.tomar(1, ahora) || !bytes.tomar(static_cast<double>(figura.size()), ahora)) {
        entorno.metricas.rechazar(Rechazo::inundacion);
        consola("Navegador " + numeroVisto + " cerrado: demasiadas figuras por segundo");
        terminar(motivo(websocket::close_code::policy_error, "demasiadas figuras por segundo"));
        return;
    }
    // A numbered line taken before (a page sending again what it had no
    // word of) is stored once.
    if (const auto n = numeracionDe(figura); n && !aula.seguimiento.tomar(*n)) return leerPagina();
    anotar(figura);
    ultimaFigura = ahora;
    ++entorno.metricas.figurasEntrantes;
    entorno.metricas.bytesEntrantes += figura.size();
    const bool hayHueco = aula.escritores.mandar(numero, figura, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->seguirLeyendo();
    });
    if (hayHueco)
        leerPagina();
    else
        leyendo = true;  // until the writer sessions have room
}

void Navegador::seguirLeyendo() {
    if (!terminado) leerPagina();
}

namespace {

std::string_view primeraPalabra(std::string_view texto, std::string_view* resto = nullptr) {
    const std::size_t inicio = std::min(texto.find_first_not_of(" \t"), texto.size());
    texto.remove_prefix(inicio);
    const std::size_t fin = std::min(texto.find_first_of(" \t"), texto.size());
    if (resto != nullptr) *resto = texto.substr(fin);
    return texto.substr(0, fin);
}

// What a line does to what is already on the board, as its record names
// it: a clear, a removal, a removal taken back, or nothing.
std::string_view accionDe(std::string_view linea) {
    std::string_view resto;
    const std::string_view cabeza = primeraPalabra(linea, &resto);
    if (cabeza == "borrar") return primeraPalabra(resto) == "todo" ? "borrar todo" : "borrar";
    if (cabeza == "reponer") return "reponer";
    return {};
}

constexpr std::chrono::seconds vetoMaximo{366L * 24 * 3600};
// What a page of a board with keys has to give its key.
constexpr std::chrono::seconds plazoParaLaClave{10};

}  // namespace

std::optional<std::string> Navegador::prohibido(std::string_view figura) const {
    if (!rolActual) return "hace falta la clave de la pizarra";
    if (*rolActual == Rol::moderar) return std::nullopt;
    if (*rolActual == Rol::ver) return "esta pagina solo puede mirar";
    if (aula.moderacion.bloqueada()) return "la pizarra esta bloqueada";
    const std::string_view accion = accionDe(figura);
    if (aula.conClaves() && (accion == "borrar todo" || accion == "reponer"))
        return "solo un moderador puede hacer eso";
    return std::nullopt;
}

// Every removal, clear and taking back is one console line: the board, the
// page, its address and its role.
void Navegador::anotar(std::string_view figura) const {
    const std::string_view accion = accionDe(figura);
    if (accion.empty()) return;
    consola(aula.titulo() + ": " + std::string(accion) + " del navegador " + std::to_string(numero) + " desde " +
            desde + " (" + std::string(nombreDe(rolActual.value_or(Rol::ver))) + "): " + visible(figura));
}

void Navegador::rehusar(Rechazo rechazo, const std::string& porque) {
    entorno.metricas.rechazar(rechazo);
    consola(aula.titulo() + ": navegador " + std::to_string(numero) + " desde " + desde + " cerrado: " + porque);
    terminar(motivo(websocket::close_code::policy_error, porque));
}

void Navegador::orden(std::string_view texto) {
    std::string_view resto;
    const std::string_view cabeza = primeraPalabra(texto.substr(1), &resto);
    if (cabeza == "clave" && !rolActual) return tomarClave(primeraPalabra(resto));
    // A page that keeps a key from another board may give it here too.
    if (cabeza == "clave" && !aula.conClaves()) return leerPagina();
    if (rolActual != Rol::moderar || !aula.conClaves())
        return rehusar(Rechazo::clave, "solo un moderador puede hacer eso");
    const std::string quien = " del navegador " + std::to_string(numero) + " desde " + desde + " (moderar)";
    if (cabeza == "bloquear" || cabeza == "desbloquear") {
        const bool si = cabeza == "bloquear";
        try {
            aula.moderacion.bloquear(si);
        } catch (const IOError& error) {
            consola(aula.titulo() + ": el bloqueo no se puede guardar.\r\n" + error.what());
        }
        consola(aula.titulo() + ": " + std::string(cabeza) + quien);
        entorno.registro.cadaPagina(aula.datos.nombre, [si](Conexion& pagina) { pagina.avisarBloqueo(si); });
        return leerPagina();
    }
    if (cabeza == "vetar") {
        std::string_view despues;
        const auto red = leerRed(primeraPalabra(resto, &despues));
        const std::string_view segundos = primeraPalabra(despues);
        long long cuantos = 0;
        const auto [fin, fallo] = std::from_chars(segundos.data(), segundos.data() + segundos.size(), cuantos);
        if (!red || fallo != std::errc() || fin != segundos.data() + segundos.size() || cuantos < 1 ||
            cuantos > vetoMaximo.count())
            return rehusar(Rechazo::clave, "@vetar RED SEGUNDOS: una direccion o red y de 1 s a un ano");
        try {
            aula.moderacion.vetar(*red, std::chrono::seconds(cuantos), Moderacion::Clock::now());
        } catch (const IOError& error) {
            consola(aula.titulo() + ": el veto no se puede guardar.\r\n" + error.what());
        }
        consola(aula.titulo() + ": vetar " + red->texto() + " durante " + std::to_string(cuantos) + " s" + quien);
        entorno.registro.cadaPagina(aula.datos.nombre, [](Conexion& pagina) { pagina.cerrarSiVetada(); });
        return leerPagina();
    }
    rehusar(Rechazo::clave, "orden desconocida");
}

void Navegador::esperarClave() {
    plazoDeClave = std::make_unique<asio::steady_timer>(entorno.io, plazoParaLaClave);
    plazoDeClave->async_wait([self = shared_from_this()](const beast::error_code& cancelado) {
        if (cancelado || self->rolActual || self->terminado) return;
        self->rehusar(Rechazo::clave, "hace falta la clave de la pizarra");
    });
}

void Navegador::tomarClave(std::string_view dada) {
    plazoDeClave.reset();
    rolActual = aula.rolDe(dada);
    if (!rolActual) return rehusar(Rechazo::clave, "la clave no es de esta pizarra");
    if (aula.conClaves()) avisos.push_back(std::string(avisoDeRol) + std::string(nombreDe(*rolActual)));
    if (aula.moderacion.bloqueada()) avisos.emplace_back(avisoBloqueada);
    mandar();
    leerPagina();
}

void Navegador::avisarBloqueo(bool si) {
    if (!rolActual) return;
    avisos.emplace_back(si ? avisoBloqueada : avisoDesbloqueada);
    mandar();
}

void Navegador::cerrarPorClave() {
    entorno.metricas.rechazar(Rechazo::clave);
    terminar(motivo(websocket::close_code::policy_error, "la clave ha cambiado"));
}

std::optional<std::chrono::steady_clock::time_point> Navegador::quietaDesde() const {
    if (terminado || !abierto) return std::nullopt;
    return ultimaFigura;
}

void Navegador::cederPlaza() {
    consola("Navegador " + std::to_string(numero) +
            " cerrado: la pasarela esta llena y llevaba mas tiempo sin dibujar");
    terminar(motivo(websocket::close_code::try_again_later, "la pasarela esta llena"));
}

void Navegador::cerrarSiVetada() {
    if (!aula.moderacion.vetada(direccion, Moderacion::Clock::now())) return;
    entorno.metricas.rechazar(Rechazo::veto);
    terminar(motivo(websocket::close_code::policy_error, "direccion vetada en esta pizarra"));
}

// ---- the end ----

void Navegador::cerrar() { terminar(motivo(websocket::close_code::going_away, "la pasarela se detiene")); }

void Navegador::abortar() {
    terminado = true;
    beast::error_code ignorado;
    esperaDeReplay.reset();
    plazoDeClave.reset();
    beast::get_lowest_layer(ws).socket().close(ignorado);
}

void Navegador::terminar(const websocket::close_reason& razon) {
    if (terminado) return;
    terminado = true;
    entorno.registro.paginaCerrada(id);
    esperaDeReplay.reset();
    plazoDeClave.reset();
    beast::error_code ignorado;
    if (!ws.is_open()) {
        beast::get_lowest_layer(ws).socket().close(ignorado);
        return;
    }
    ws.async_close(razon, [self = shared_from_this()](const beast::error_code&) {
        beast::error_code nada;
        beast::get_lowest_layer(self->ws).socket().close(nada);
    });
}

}  // namespace web
