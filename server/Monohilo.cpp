#include "Monohilo.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view saludo = "hola servidor pizarra";
constexpr std::size_t bloqueSocket = 8 * 1024;
constexpr std::size_t bloqueFichero = 64 * 1024;
// Wakes a worker asleep with an empty mailbox when mail comes.
constexpr int senalCorreo = SIGUSR1;

std::atomic<std::uint32_t> figurasGuardadas{0};

// Appends and replay snapshots of the board file, across all workers. An
// append is a few system calls and never waits on a client.
std::mutex tableroMutex;

// Appends made so far, numbering them. Guarded by tableroMutex.
std::uint64_t lineasGuardadas = 0;

// The size of the board file after the last append, so that the next one
// need not read the last byte back when nobody else has written since.
// The size is all that is asked of the file: an fstat() would make each
// following write stamp the inode afresh, at more cost than the append
// itself. Guarded by tableroMutex.
off_t finConocido = -1;

// Whether `figura` and its LF, written at the end of a file of `size` bytes,
// would stand as a line of their own: not after an unterminated last line,
// and, for an empty figure, not after a lone CR, which its LF would join.
bool empiezaLinea(int fd, off_t size, const std::string& figura) {
    if (size == 0 || size == finConocido) return true;
    char ultimo = '\n';
    if (::pread(fd, &ultimo, 1, size - 1) != 1) return true;
    return ultimo == '\n' || (ultimo == '\r' && !figura.empty());
}

Fd abrir(const std::string& path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd.valid()) throw ioError("open " + path);
    return fd;
}

// Best effort: the error worth reporting is the write's.
void deshacer(int fd, off_t size) {
    if (::ftruncate(fd, size) != 0) return;
}

// The first of the pause ends `plazo`, `plazo` + `periodo`, ... that is not
// before `instante`.
Monohilo::Reloj::time_point primerFinDePausa(Monohilo::Reloj::time_point plazo,
                                            Monohilo::Reloj::time_point instante,
                                            Monohilo::Reloj::duration periodo) {
    if (plazo >= instante) return plazo;
    const auto periodos = (instante - plazo + periodo - Monohilo::Reloj::duration(1)) / periodo;
    return plazo + periodos * periodo;
}

}  // namespace

Monohilo::Monohilo(std::string fich) : fich(std::move(fich)) {
    static std::once_flag instalada;
    std::call_once(instalada, [] {
        struct sigaction accion {};
        accion.sa_handler = [](int) {};  // only to interrupt a wait
        accion.sa_flags = SA_RESTART;
        sigemptyset(&accion.sa_mask);
        sigaction(senalCorreo, &accion, nullptr);
    });
}

void Monohilo::setSocket(Fd connection) {
    sock = std::move(connection);
    entrada = LineReader(sock.get(), maxFigura, bloqueSocket);
    salida = LineWriter(sock.get());
}

bool Monohilo::stillAlive() const { return life.load() != 0; }

void Monohilo::go() {
    vaciarCorreo();  // mail posted for the previous client is not the next one's
    dormido = false;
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
    {
        const std::lock_guard guard(lock);
        if (!cambiosOtrosHilos) llegadaCorreo = tomada;
        stringOtrosHilos = std::move(figura);
        cambiosOtrosHilos = true;
    }
    if (dormido.exchange(false)) interrumpir(senalCorreo);
}

std::uint32_t Monohilo::novedades() { return figurasGuardadas.load(); }

void Monohilo::esperarNovedades(std::uint32_t vistas) { figurasGuardadas.wait(vistas); }

void Monohilo::run() {
    // The mail signal may interrupt only the wait for input or mail.
    sigset_t correo;
    sigemptyset(&correo);
    sigaddset(&correo, senalCorreo);
    pthread_sigmask(SIG_BLOCK, &correo, &mascaraEspera);
    sigdelset(&mascaraEspera, senalCorreo);
    for (;;) {
        life.wait(0);
        try {
            atender();
        } catch (const IOError& error) {
            consola(std::string("El hilo ha terminado inesperadamente.\r\n") + error.what());
            liberar();
        }
    }
}

void Monohilo::atender() {
    std::string linea;
    if (leerPeticion(linea) == LineReader::Result::end) {
        consola("Finalizada peticion");
        liberar();
        return;
    }
    consola(linea);
    if (linea != saludo) {
        consola("Saludo incorrecto");
        liberar();
        return;
    }
    consola("Saludo correcto (Iniciando echo)");
    mandarTodo();
    recibirFiguras();
    consola("Finalizada peticion");
    liberar();
}

// The figure loop. Each time the client has been silent for `timeout` ms the
// worker hands over its mail. The pauses are timed here rather than by the
// reader, so that a worker with an empty mailbox need not wake at each one.
void Monohilo::recibirFiguras() {
    entrada.setNonBlocking(true);
    std::string linea;
    std::uint64_t recibidos = entrada.received();
    auto plazo = Reloj::now() + std::chrono::milliseconds(timeout);
    bool alerta = true;
    for (;;) {
        switch (leerPeticion(linea)) {
        case LineReader::Result::line:
            recibirFigura(std::move(linea));
            break;
        case LineReader::Result::end:
            return;
        case LineReader::Result::wouldBlock:  // nothing more to read for now
            if (entrada.received() != recibidos) {
                recibidos = entrada.received();
                plazo = Reloj::now() + std::chrono::milliseconds(timeout);
                alerta = true;
            }
            if (!esperar(plazo, alerta)) {
                entregarCorreo();
                // Counted from the end of the delivery, which a client that
                // reads slowly can make long: one figure per pause at most.
                plazo = Reloj::now() + std::chrono::milliseconds(timeout);
                alerta = true;
            }
            break;
        }
    }
}

// Waits until the client sends something (true) or, with mail waiting,
// until the end of the first pause that ends after the mail came (false).
// After a pause with an empty mailbox and no input (`alerta` false) it
// sleeps until input or mail arrive, and the pauses go on in the same
// rhythm meanwhile, as if it had woken at each.
bool Monohilo::esperar(Reloj::time_point& plazo, bool& alerta) {
    const auto periodo = std::chrono::milliseconds(timeout);
    for (;;) {
        bool hayCorreo = cambiosOtrosHilos.load();
        if (!hayCorreo && !alerta) {
            // Raised before the mailbox is looked at again, while
            // mandarCambios fills it before looking here: one of the two
            // sees the other, so no mail is left asleep.
            dormido = true;
            hayCorreo = cambiosOtrosHilos.load();
            if (!hayCorreo) {
                const bool hayEntrada = esperarEntrada(std::nullopt);
                dormido = false;
                if (hayEntrada) return true;
                continue;
            }
            dormido = false;
        }
        if (hayCorreo) {
            const std::lock_guard guard(lock);
            plazo = primerFinDePausa(plazo, llegadaCorreo, periodo);
        }
        const auto ahora = Reloj::now();
        if (ahora >= plazo) {
            if (hayCorreo) return false;
            alerta = false;  // a whole pause with nothing to do
            plazo += periodo;
            continue;
        }
        if (esperarEntrada(plazo - ahora)) return true;
    }
}

// True when the socket has input (or has ended); false when the time ran
// out or mail interrupted the wait.
bool Monohilo::esperarEntrada(std::optional<Reloj::duration> limite) {
    timespec espera{};
    if (limite) {
        const auto ns = std::chrono::ceil<std::chrono::nanoseconds>(*limite).count();
        espera = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd conexion{sock.get(), POLLIN, 0};
    const int listo = ::ppoll(&conexion, 1, limite ? &espera : nullptr, &mascaraEspera);
    if (listo > 0) return true;
    if (listo < 0 && errno != EINTR) throw ioError("poll");
    return false;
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
    figurasGuardadas.fetch_add(1);
    figurasGuardadas.notify_one();
}

void Monohilo::entregarCorreo() {
    if (!cambiosOtrosHilos.load()) return;
    Figura figura;
    {
        const std::lock_guard guard(lock);
        figura = std::move(stringOtrosHilos);
        cambiosOtrosHilos = false;
    }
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
    vaciarCorreo();
    life = 0;
}

void Monohilo::vaciarCorreo() {
    const std::lock_guard guard(lock);
    cambiosOtrosHilos = false;
    stringOtrosHilos.reset();
}

LineReader::Result Monohilo::leerPeticion(std::string& linea) { return entrada.readLine(linea); }

void Monohilo::mandarFigura(const std::string& figura) {
    salida.writeLine(figura);
    salida.flush();
}

// Sends the board as it stood when the replay began: a line appended
// meanwhile is left for the figure loop, so no line is ever cut short.
void Monohilo::mandarTodo() {
    fichIn = abrir(fich, O_RDONLY);
    struct stat estado {};
    {
        const std::lock_guard guard(tableroMutex);
        if (::fstat(fichIn.get(), &estado) != 0) throw ioError("fstat " + fich);
        ordenReplay = lineasGuardadas;  // mail of these is not sent again
    }
    LineReader lector(fichIn.get(), LineReader::unlimited, bloqueFichero,
                      S_ISREG(estado.st_mode) ? static_cast<std::uint64_t>(estado.st_size)
                                              : LineReader::wholeStream);
    std::string linea;
    // A client that has gone away gets no more of the board; its next read
    // ends the session.
    while (!salida.failed() && lector.readLine(linea) == LineReader::Result::line)
        mandarFigura(linea);
    fichIn.reset();
}

// One figure, one write: appends of different workers never mix, and a
// foreign last line without its terminator is ended before ours. A write
// that fails (disk full, file size limit) is undone, so that the file never
// keeps half a line, and reported.
std::uint64_t Monohilo::guardarFigura(const std::string& figura) {
    const std::lock_guard guard(tableroMutex);
    fichOut = abrir(fich, O_RDWR | O_APPEND | O_CREAT);  // read too, for the last byte
    const off_t size = ::lseek(fichOut.get(), 0, SEEK_END);  // -1 on a pipe or the like
    const bool separar = size > 0 && !empiezaLinea(fichOut.get(), size, figura);
    finConocido = -1;
    if (!writeParts(fichOut.get(), {separar ? "\n" : "", figura, "\n"})) {
        const IOError error = ioError("write " + fich);
        if (size >= 0) deshacer(fichOut.get(), size);
        fichOut.reset();
        throw error;
    }
    if (size >= 0) finConocido = size + static_cast<off_t>(separar + figura.size() + 1);
    fichOut.reset();
    return ++lineasGuardadas;
}
