#include "Monohilo.h"

#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include <poll.h>

#include "Consola.h"
#include "Controlador.h"
#include "IOError.h"

namespace {

constexpr std::string_view saludo = "hola servidor pizarra";
constexpr std::size_t bloqueSocket = 8 * 1024;
constexpr std::size_t bloquePizarra = 64 * 1024;

// True when one of `descriptores` is ready; false when `limite` ran out
// first. No limit when it is absent.
bool esperarListo(std::span<pollfd> descriptores, std::optional<Reloj::duration> limite) {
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

Monohilo::Monohilo(std::string fich) : fich(std::move(fich)), pizarra(Pizarra::de(this->fich)) {}

void Monohilo::setSocket(Fd connection) {
    sock = std::move(connection);
    entrada = LineReader(sock.get(), maxFigura, bloqueSocket);
    salida = LineWriter(sock.get());
}

bool Monohilo::stillAlive() const { return life.load() != 0; }

void Monohilo::go() {
    buzon.vaciar();  // mail posted for the previous client is not the next one's
    life = 1;
    life.notify_one();
}

bool Monohilo::tieneCambios() const { return cambios.load(); }

Monohilo::Figura Monohilo::leerCambios() {
    const std::lock_guard guard(lock);
    cambios = false;
    // The last figure of an ended session is not kept once it is passed on.
    if (life.load() == 0) return std::move(stringCambios);
    return stringCambios;
}

void Monohilo::mandarCambios(Figura figura, Reloj::time_point tomada) {
    buzon.poner(std::move(figura), tomada);
}

void Monohilo::run() {
    for (;;) {
        life.wait(0);
        try {
            atender();
        } catch (const IOError& error) {
            consola(std::string("El hilo ha terminado inesperadamente.\r\n") + error.what());
        }
        liberar();
    }
}

void Monohilo::atender() {
    std::string linea;
    if (leerPeticion(linea) == LineReader::Result::end) {
        consola("Finalizada peticion");
        return;
    }
    consola(linea);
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
    Pausa pausa(periodoPausa, Reloj::now());
    std::uint64_t recibidos = entrada.received();
    std::string linea;
    for (;;) {
        switch (leerPeticion(linea)) {
        case LineReader::Result::line:
            recibirFigura(std::move(linea));
            break;
        case LineReader::Result::end:
            return;
        case LineReader::Result::wouldBlock:
            if (entrada.received() != recibidos) {  // even half a line ends a pause
                recibidos = entrada.received();
                pausa.reiniciar(Reloj::now());
            }
            esperar(pausa);
            break;
        }
    }
}

// Waits for the client; with mail waiting, only until the end of the pause
// in which the relay took it, and then delivers it.
void Monohilo::esperar(Pausa& pausa) {
    if (!buzon.hayCorreo()) {
        esperarEntradaOCorreo();
        return;
    }
    if (esperarEntrada(pausa.finTras(buzon.llegada()))) return;
    entregarCorreo();
    // Counted from the end of the delivery, which a client that reads
    // slowly can make long: one figure per pause at most.
    pausa.reiniciar(Reloj::now());
}

// True when the client has sent something (or gone); false when `hasta`
// came first.
bool Monohilo::esperarEntrada(Reloj::time_point hasta) {
    pollfd conexion{sock.get(), POLLIN, 0};
    const auto ahora = Reloj::now();
    return hasta > ahora && esperarListo({&conexion, 1}, hasta - ahora);
}

void Monohilo::esperarEntradaOCorreo() {
    pollfd listos[] = {{sock.get(), POLLIN, 0}, {buzon.aviso(), POLLIN, 0}};
    esperarListo(listos, std::nullopt);
}

// The figure is offered to the relay only once it is in the board file, so
// a figure that could not be stored is not passed on.
void Monohilo::recibirFigura(std::string linea) {
    consola(linea);
    const std::uint64_t orden = guardarFigura(linea);
    auto figura = std::make_shared<const FiguraGuardada>(FiguraGuardada{std::move(linea), orden});
    {
        const std::lock_guard guard(lock);
        stringCambios = std::move(figura);
        cambios = true;
    }
    Controlador::avisar();
}

// Mail the last replay already held is not sent again.
void Monohilo::entregarCorreo() {
    const Figura figura = buzon.tomar();
    if (figura && figura->orden > ordenReplay) mandarFigura(figura->texto);
}

// Ends a session: the connection is closed before the worker shows itself
// idle, so the accept loop never hands over a connection still in use. A
// figure the relay has not taken yet stays offered: a client that sends and
// closes at once is still heard by the others.
void Monohilo::liberar() {
    entrada = LineReader();
    salida = LineWriter();
    fichIn.reset();
    fichOut.reset();
    sock.reset();
    {
        const std::lock_guard guard(lock);
        if (!cambios) stringCambios.reset();
    }
    buzon.vaciar();
    life = 0;
}

LineReader::Result Monohilo::leerPeticion(std::string& linea) { return entrada.readLine(linea); }

void Monohilo::mandarFigura(const std::string& figura) {
    salida.writeLine(figura);
    salida.flush();
}

// Sends the board as it stood when the replay began: a line appended
// meanwhile is left for the figure loop, so no line is ever cut short.
void Monohilo::mandarTodo() {
    const Pizarra::Instantanea foto = pizarra.abrirParaLeer(fichIn);
    ordenReplay = foto.anotadas;
    LineReader lector(fichIn.get(), LineReader::unlimited, bloquePizarra,
                      foto.bytes.value_or(LineReader::wholeStream));
    std::string linea;
    // A client that has gone away gets no more of the board; its next read
    // ends the session.
    while (!salida.failed() && lector.readLine(linea) == LineReader::Result::line) mandarFigura(linea);
    fichIn.reset();
}

std::uint64_t Monohilo::guardarFigura(const std::string& figura) { return pizarra.anotar(fichOut, figura); }
