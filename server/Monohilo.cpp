#include "Monohilo.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr std::string_view saludo = "hola servidor pizarra";
constexpr std::size_t bloqueSocket = 8 * 1024;
constexpr std::size_t bloqueFichero = 64 * 1024;

std::atomic<std::uint32_t> figurasGuardadas{0};

// Appends and replay snapshots of the board file, across all workers. An
// append is a few system calls and never waits on a client.
std::mutex tableroMutex;

// Where the last append left the file, so that the next one can skip
// reading the last byte back. Guarded by tableroMutex.
struct FinDeTablero {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
} finConocido;

bool terminaEnLinea(int fd, const struct stat& estado) {
    if (estado.st_size == 0) return true;
    if (estado.st_dev == finConocido.dev && estado.st_ino == finConocido.ino &&
        estado.st_size == finConocido.size)
        return true;
    char ultimo = '\n';
    if (::pread(fd, &ultimo, 1, estado.st_size - 1) != 1) return true;
    return ultimo == '\n' || ultimo == '\r';
}

Fd abrir(const std::string& path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd.valid()) throw ioError("open " + path);
    return fd;
}

// Read access as well, to look at the last byte; a file we may only write
// to is appended to all the same.
Fd abrirParaAnadir(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid() && errno == EACCES) return abrir(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd.valid()) throw ioError("open " + path);
    return fd;
}

}  // namespace

Monohilo::Monohilo(std::string fich) : fich(std::move(fich)) {}

void Monohilo::setSocket(Fd connection) {
    sock = std::move(connection);
    entrada = LineReader(sock.get(), maxFigura, bloqueSocket);
    salida = LineWriter(sock.get());
}

bool Monohilo::stillAlive() const { return life.load() != 0; }

void Monohilo::go() {
    {
        // Mail left for the previous client is not the next client's.
        const std::lock_guard guard(lock);
        cambiosOtrosHilos = false;
        stringOtrosHilos.reset();
    }
    life = 1;
    life.notify_one();
}

bool Monohilo::tieneCambios() const { return cambios.load(); }

Monohilo::Figura Monohilo::leerCambios() {
    const std::lock_guard guard(lock);
    cambios = false;
    return stringCambios;
}

void Monohilo::mandarCambios(Figura figura) {
    const std::lock_guard guard(lock);
    stringOtrosHilos = std::move(figura);
    cambiosOtrosHilos = true;
}

std::uint32_t Monohilo::novedades() { return figurasGuardadas.load(); }

void Monohilo::esperarNovedades(std::uint32_t vistas) { figurasGuardadas.wait(vistas); }

void Monohilo::run() {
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
    ponerLimite(0);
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
    ponerLimite(timeout);
    for (;;) {
        switch (leerPeticion(linea)) {
        case LineReader::Result::line:
            recibirFigura(std::move(linea));
            break;
        case LineReader::Result::timeout:
            entregarCorreo();
            break;
        case LineReader::Result::end:
            consola("Finalizada peticion");
            liberar();
            return;
        }
    }
}

void Monohilo::recibirFigura(std::string linea) {
    auto figura = std::make_shared<const std::string>(std::move(linea));
    {
        const std::lock_guard guard(lock);
        stringCambios = figura;
        cambios = true;
    }
    figurasGuardadas.fetch_add(1);
    figurasGuardadas.notify_one();
    consola(*figura);
    guardarFigura(*figura);
}

void Monohilo::entregarCorreo() {
    if (!cambiosOtrosHilos.load()) return;
    Figura figura;
    {
        const std::lock_guard guard(lock);
        figura = std::move(stringOtrosHilos);
        cambiosOtrosHilos = false;
    }
    if (figura) mandarFigura(*figura);
}

void Monohilo::ponerLimite(int milisegundos) {
    const timeval limite{milisegundos / 1000, (milisegundos % 1000) * 1000};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite) != 0)
        throw ioError("setsockopt");
}

// Ends a session: the connection is closed before the worker shows itself
// idle, so the accept loop never hands over a connection still in use.
void Monohilo::liberar() {
    entrada = LineReader();
    salida = LineWriter();
    sock.reset();
    {
        const std::lock_guard guard(lock);
        cambios = false;
    }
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
    fichIn = abrir(fich, O_RDONLY);
    struct stat estado {};
    {
        const std::lock_guard guard(tableroMutex);
        if (::fstat(fichIn.get(), &estado) != 0) throw ioError("fstat " + fich);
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
// foreign last line without its terminator is ended before ours.
void Monohilo::guardarFigura(const std::string& figura) {
    const std::lock_guard guard(tableroMutex);
    fichOut = abrirParaAnadir(fich);
    struct stat estado {};
    const bool conocido = ::fstat(fichOut.get(), &estado) == 0;
    const bool separar = conocido && !terminaEnLinea(fichOut.get(), estado);
    const bool escrito = writeParts(fichOut.get(), {separar ? "\n" : "", figura, "\n"});
    finConocido = {};
    if (conocido && escrito && S_ISREG(estado.st_mode))
        finConocido = {estado.st_dev, estado.st_ino,
                       estado.st_size + static_cast<off_t>(separar + figura.size() + 1)};
    fichOut.reset();
}
