#include "session/Monohilo.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "process/Consola.h"
#include "common/IOError.h"
#include "common/LineEnds.h"
#include "common/Printable.h"

namespace {

// True when one of `descriptores` is ready; false when `limite` ran out
// first. No limit when it is absent.
bool esperarListo(std::span<pollfd> descriptores, std::optional<Clock::duration> limite) {
    timespec espera{};
    if (limite) {
        const auto ns = std::chrono::ceil<std::chrono::nanoseconds>(*limite).count();
        espera = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    // ppoll rather than poll: the pauses are timed to the microsecond.
    const int listos = ::ppoll(descriptores.data(), descriptores.size(), limite ? &espera : nullptr, nullptr);
    if (listos < 0 && errno != EINTR) throw ioError("poll");
    return listos > 0;
}

}  // namespace

Monohilo::Monohilo(Pizarra& pizarra, Parada& parada, Sala& sala, Inactividad& inactividad)
    : pizarra(pizarra), sala(sala), parada(parada), inactividad(inactividad) {}

void Monohilo::setSocket(Fd connection) {
    sock = std::move(connection);
    entrada = LineReader(sock.get(), maxFigura, chunkSize);
    salida = LineWriter(sock.get());
}

bool Monohilo::stillAlive() const { return life.load() != 0; }

// What was posted before the hand-over is not this client's; what is posted
// from now on wakes the session, also while it greets and replays.
void Monohilo::go() {
    sala.entrar(puesto);
    atento = false;
    life = 1;
    life.notify_one();
}

void Monohilo::run() {
    for (;;) {
        life.wait(0);
        // Whatever goes wrong in a session ends that session alone; the
        // report builds no string, so that it works out of memory too.
        try {
            atender();
        } catch (const std::exception& error) {
            consola("El hilo ha terminado inesperadamente.\r\n", error.what());
        } catch (...) {
            consola("El hilo ha terminado inesperadamente.\r\n", "unknown exception");
        }
        liberar();
        inactividad.salir();
    }
}

void Monohilo::atender() {
    std::string linea;
    if (leerPeticion(linea) == LineReader::Result::end) {
        consola("Finalizada peticion");
        return;
    }
    consola(printable(linea));
    if (linea != saludo) {
        consola("Saludo incorrecto");
        return;
    }
    consola("Saludo correcto (Iniciando echo)");
    mandarTodo();
    recibirFiguras();
    consola("Finalizada peticion");
}

// The figure loop: the socket is read without blocking and the waiting is
// done here, so that a session with an empty mailbox sleeps until its
// client or its mail wakes it.
void Monohilo::recibirFiguras() {
    entrada.setNonBlocking(true);
    puesto.pausa.reiniciar(Clock::now());
    std::uint64_t recibidos = entrada.received();
    std::string linea;
    for (;;) {
        switch (leerPeticion(linea)) {
        case LineReader::Result::line:
            recibirLote(leerLote(std::move(linea)));
            break;
        case LineReader::Result::end:
            return;
        case LineReader::Result::wouldBlock:
            if (entrada.received() != recibidos) {  // even half a line ends a pause
                recibidos = entrada.received();
                puesto.pausa.reiniciar(Clock::now());
            }
            esperar();
            break;
        }
    }
}

// Waits for the client; when something may have been posted, only until
// the end of the pause it came in, and then delivers the newest figure. A
// session that keeps receiving looks at each pause end by itself; one that
// finds nothing new sleeps until the relay's thread wakes it.
void Monohilo::esperar() {
    Clock::time_point fin;
    if (const std::optional<Clock::time_point> hasta = puesto.correoHasta())
        fin = *hasta;
    else if (atento)
        fin = puesto.pausa.finTras(Clock::now());
    else {
        esperarEntradaOCorreo();
        return;
    }
    if (esperarEntrada(fin)) return;
    if (!entregarCorreo()) {
        atento = sala.dormir(puesto);
        return;
    }
    // Counted from the end of the delivery, which a client that reads
    // slowly can make long: one figure per pause at most.
    puesto.pausa.reiniciar(Clock::now());
    atento = true;
}

// True when the client has sent something (or gone); false when `hasta`
// came first.
bool Monohilo::esperarEntrada(Clock::time_point hasta) {
    pollfd conexion{sock.get(), POLLIN, 0};
    const auto ahora = Clock::now();
    return hasta > ahora && esperarListo({&conexion, 1}, hasta - ahora);
}

void Monohilo::esperarEntradaOCorreo() {
    entrada.release();
    pollfd listos[] = {{sock.get(), POLLIN, 0}, {puesto.aviso(), POLLIN, 0}};
    esperarListo(listos, std::nullopt);
}

// `primera` and the figures already received after it, up to a bound, go
// to the console in one write and to the board in one append: a client
// that sends fast costs a few system calls a batch, not a figure. Only the
// newest is posted, since no session would be given another.
// A long figure is held once as a line of the batch, once as the console
// shows it, and once in the reader's buffer, and then becomes the figure
// posted without another copy.
Monohilo::Lote Monohilo::leerLote(std::string primera) {
    Lote lote;
    appendPrintable(primera, lote.consola);
    // Copied into a buffer of its exact size, its LF included (one added to
    // the line itself would double a long figure's buffer), and let go of
    // now rather than once the batch is stored.
    lote.lineas.reserve(primera.size() + 1);
    lote.lineas.append(primera).push_back('\n');
    std::string().swap(primera);
    lote.cuantas = 1;
    std::string linea;
    while (lote.lineas.size() < maxLote && entrada.readBufferedLine(linea) == LineReader::Result::line) {
        lote.consola += '\n';
        appendPrintable(linea, lote.consola);
        lote.ultima = lote.lineas.size();
        lote.lineas.append(linea).push_back('\n');
        ++lote.cuantas;
    }
    return lote;
}

// The figure is posted only once the board has stored it, so a figure that
// could not be stored is not passed on. Of a batch stored in part, the
// newest figure stored is, before the session ends.
void Monohilo::recibirLote(Lote lote) {
    const Parada::Pendiente pendiente(parada);
    consola(lote.consola);
    Orden orden;
    try {
        orden = guardarFigura(lote);
    } catch (const AnotacionIncompleta& parcial) {
        mandarCambios(figuraDelLote(lote.lineas, parcial.ultima), parcial.orden);
        throw;
    }
    mandarCambios(ultimaFigura(std::move(lote)), orden);
}

void Monohilo::mandarCambios(std::string texto, Orden orden) {
    sala.mandarCambios(puesto, std::make_shared<const FiguraGuardada>(FiguraGuardada{std::move(texto), orden}));
}

// Figure `cual` (from 0) of a batch's lines.
std::string Monohilo::figuraDelLote(std::string_view lineas, std::uint64_t cual) {
    std::size_t desde = 0;
    for (; cual > 0 && desde < lineas.size(); --cual) desde = lineas.find('\n', desde) + 1;
    return std::string(lineas.substr(desde, lineas.find('\n', desde) - desde));
}

// The newest figure of a batch already stored. A batch of one, which a long
// figure always is, gives its own text; a short figure is copied out of a
// batch of many, so that the room does not hold on to the whole batch.
std::string Monohilo::ultimaFigura(Lote lote) {
    if (lote.cuantas > 1) return lote.lineas.substr(lote.ultima, lote.lineas.size() - 1 - lote.ultima);
    lote.consola = {};
    std::string unica = std::move(lote.lineas);
    unica.pop_back();
    return unica;
}

// The newest figure from another sender posted since the last look, but
// not one the last replay already held, nor one older than this client has
// already been given. True when one was sent.
bool Monohilo::entregarCorreo() {
    const Figura stringOtrosHilos = sala.tomar(puesto);
    if (!stringOtrosHilos) return false;
    if (stringOtrosHilos->orden <= ordenReplay || stringOtrosHilos->orden < ordenEntregado) return false;
    ordenEntregado = stringOtrosHilos->orden;
    mandarFigura(stringOtrosHilos->texto);
    return true;
}

// Ends a session: the connection is closed before the worker shows itself
// idle, so the accept loop never hands over a connection still in use. Its
// client's figures were each posted as soon as stored, so a client that
// sends and closes at once is still heard by the others.
void Monohilo::liberar() {
    entrada = LineReader();
    salida = LineWriter();
    fichIn.reset();
    sock.reset();
    sala.salir(puesto);
    life = 0;
}

LineReader::Result Monohilo::leerPeticion(std::string& linea) {
    if (salida.failed()) entrada.connectionBroken();
    return entrada.readLine(linea);
}

void Monohilo::mandarFigura(const std::string& figura) {
    salida.writeLine(figura);
    salida.flush();
}

// Sends the board as it stood when the replay began, a piece at a time
// with its line ends made LF; what needs no rewriting goes straight from
// the file to the socket: a figure stored meanwhile is left for the
// figure loop, so no line is ever cut short, and a line of any length costs
// no more memory than one piece.
void Monohilo::mandarTodo() {
    fichIn = pizarra.abrirParaLeer();
    ordenReplay = fichIn->hasta();
    ordenEntregado = {};
    LineEnds finales;
    // A client that has gone away gets no more of the board; its next read
    // ends the session.
    while (!salida.failed()) {
        if (!finales.pendingCr()) {
            if (const auto directo = fichIn->siguienteDirecto()) {
                salida.sendFile(directo->fd, directo->desde, directo->bytes);
                finales.passed(directo->ultimo);
                continue;
            }
        }
        const std::span<char> pieza = fichIn->siguiente();
        if (pieza.empty()) break;
        salida.send({pieza.data(), finales.normalize(pieza.data(), pieza.size())});
    }
    if (finales.unterminated()) salida.send("\n");
    fichIn.reset();
}

Orden Monohilo::guardarFigura(const Lote& lote) { return pizarra.anotar(lote.lineas, lote.cuantas); }
