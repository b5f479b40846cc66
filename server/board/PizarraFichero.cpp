#include "board/PizarraFichero.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/AnotacionEnCurso.h"
#include "common/Chunk.h"
#include "common/Consola.h"
#include "common/IOError.h"

namespace {

// After a write that failed part way (disk full, file size limit), keeps
// the figures that reached the file whole and cuts off the rest, the
// separator too when no figure is left. `size` is the file's size before
// the write. Returns how many were kept. Best effort: the error worth
// reporting is the write's.
std::uint64_t conservarLineasEnteras(int fd, off_t size, bool separar, std::string_view figuras) {
    const off_t desde = size + separar;
    const off_t fin = ::lseek(fd, 0, SEEK_END);
    const std::string_view llegaron = figuras.substr(
        0, fin > desde ? std::min<std::size_t>(static_cast<std::size_t>(fin - desde), figuras.size()) : 0);
    const std::size_t ultimoFinal = llegaron.rfind('\n');
    const std::size_t enteras = ultimoFinal == std::string_view::npos ? 0 : ultimoFinal + 1;
    if (::ftruncate(fd, enteras > 0 ? desde + static_cast<off_t>(enteras) : size) != 0) return 0;
    return static_cast<std::uint64_t>(
        std::count(llegaron.begin(), llegaron.begin() + static_cast<std::ptrdiff_t>(enteras), '\n'));
}

// Another server on the same board, or any program that takes the same
// advisory lock, never writes between our size check and our write.
class CerrojoCompartido {
public:
    CerrojoCompartido(int fd, int modo) : fd(fd) {
        while (::flock(fd, modo) != 0 && errno == EINTR) {}
    }
    CerrojoCompartido(const CerrojoCompartido&) = delete;
    CerrojoCompartido& operator=(const CerrojoCompartido&) = delete;
    ~CerrojoCompartido() { ::flock(fd, LOCK_UN); }

private:
    const int fd;
};

std::string absoluta(const std::string& fich) {
    if (!fich.empty() && fich.front() == '/') return fich;
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) throw ioError("getcwd");
        cwd.resize(cwd.size() * 2);
    }
    std::string ruta = cwd.data();
    if (ruta.back() != '/') ruta += '/';
    return ruta + fich;
}

// A directory, a FIFO or a device as the board would fail every session,
// or block it for good: it is refused before anything starts. An existing
// file is not opened, so that one the server may not write is still taken;
// a symbolic link that points nowhere yet gets its file.
void asegurar(const PizarraFichero& pizarra, const std::string& fich) {
    struct stat estado {};
    if (::stat(fich.c_str(), &estado) != 0) {
        pizarra.abrir(O_WRONLY | O_CREAT);
        return;
    }
    if (!S_ISREG(estado.st_mode)) throw ioError("open " + fich, "Not a regular file");
}

// The board file as it stood under the lock, read a block at a time: a
// line appended meanwhile is left for the figure loop, so none is cut short.
// What is known to hold no CR is handed out whole, to be sent from the file;
// the rest is read, and what of it holds no CR is told to the board.
class LecturaFichero : public Pizarra::Lectura {
public:
    LecturaFichero(Fd fichIn, std::uint64_t bytes, std::uint64_t anotadas, PizarraFichero& pizarra,
                   PizarraFichero::Identidad de, off_t sinCr, const std::string& fich)
        : fichIn(std::move(fichIn)),
          fin(static_cast<off_t>(bytes)),
          anotadas(anotadas),
          pizarra(pizarra),
          de(de),
          sinCr(std::min(sinCr, fin)),
          escaneado(this->sinCr),
          fich(fich) {}
    ~LecturaFichero() override {
        if (escaneado > sinCr) pizarra.anotarSinCr(de, sinCr, escaneado);
    }

    Orden hasta() const override { return {0, 0, anotadas}; }

    std::optional<Directo> siguienteDirecto() override {
        if (pos >= sinCr) return std::nullopt;
        char ultimo = '\n';
        if (::pread(fichIn.get(), &ultimo, 1, sinCr - 1) != 1) return std::nullopt;
        const Directo directo{fichIn.get(), pos, static_cast<std::size_t>(sinCr - pos), ultimo};
        pos = sinCr;
        return directo;
    }

    std::span<char> siguiente() override {
        while (pos < fin) {
            const ssize_t leidos =
                ::pread(fichIn.get(), pieza.get(),
                        std::min<std::uint64_t>(static_cast<std::uint64_t>(fin - pos), chunkSize), pos);
            if (leidos < 0 && errno == EINTR) continue;
            if (leidos < 0) throw ioError("read " + fich);
            if (leidos == 0) break;  // the file was cut short meanwhile
            if (escaneado == pos && std::memchr(pieza.get(), '\r', static_cast<std::size_t>(leidos)) == nullptr)
                escaneado += leidos;
            pos += leidos;
            return {pieza.get(), static_cast<std::size_t>(leidos)};
        }
        return {};
    }

private:
    const Fd fichIn;
    const off_t fin;
    const std::uint64_t anotadas;
    PizarraFichero& pizarra;
    const PizarraFichero::Identidad de;
    const off_t sinCr;  // from the start, known to hold no CR
    off_t escaneado;    // from the start, found to hold no CR so far
    off_t pos = 0;
    const std::string& fich;
    const std::unique_ptr<char[]> pieza = std::make_unique_for_overwrite<char[]>(chunkSize);
};

// The kernel's word on the board's name: created, removed or renamed in
// its folder, or the folder itself moved away. Invalid when no watch can be
// set (no inotify instances or watches left): the board is then opened for
// every append.
Fd vigilar(const std::string& ruta) {
    Fd vigia(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const std::string carpeta = ruta.substr(0, std::max<std::size_t>(ruta.rfind('/'), 1));
    constexpr std::uint32_t cambiosDelNombre =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (vigia.valid() && ::inotify_add_watch(vigia.get(), carpeta.c_str(), cambiosDelNombre) < 0) vigia.reset();
    return vigia;
}

PizarraFichero::Identidad identidad(int fd) {
    struct stat estado {};
    if (::fstat(fd, &estado) != 0) return {};
    return {estado.st_dev, estado.st_ino};
}

}  // namespace

PizarraFichero::PizarraFichero(std::string fich)
    : fich(std::move(fich)), rutaAbsoluta(absoluta(this->fich)), vigia(vigilar(rutaAbsoluta)) {
    asegurar(*this, this->fich);
    struct stat estado {};
    if (::stat(this->fich.c_str(), &estado) == 0) sinCrDe = {estado.st_dev, estado.st_ino};
}

void PizarraFichero::anotarSinCr(Identidad de, off_t desde, off_t hasta) {
    const Guard guard(lock);
    if (de == sinCrDe && desde <= sinCrHasta && hasta > sinCrHasta) sinCrHasta = hasta;
}

// Opened without blocking, so that a FIFO put in the board's place can
// neither hold a session in open() nor, being refused, in a write.
Fd PizarraFichero::abrir(int flags) const {
    Fd fd(::open(fich.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.valid()) throw ioError("open " + fich);
    struct stat estado {};
    if (::fstat(fd.get(), &estado) != 0) throw ioError("fstat " + fich);
    if (!S_ISREG(estado.st_mode)) throw ioError("open " + fich, "Not a regular file");
    return fd;
}

// Opened for appending, as an append-only board allows.
std::optional<std::string> PizarraFichero::reparar() {
    const Fd fd(::open(fich.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;  // a board we may only read: replays leave the cut figure out
    const Guard guard(lock);
    const CerrojoCompartido cerrojo(fd.get(), LOCK_EX);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return std::nullopt;
    return quitarCorte(fd.get(), size).aviso;
}

// Appends that will fail are said now rather than by every session; so is
// a board that takes no record of its appends, on standard error, since a
// figure a kill cuts short then stays in it.
std::optional<std::string> PizarraFichero::comprobarAnotaciones() {
    Fd fd;
    try {
        fd = abrir(O_WRONLY | O_APPEND);
    } catch (const IOError& error) {
        return std::string("No se pueden guardar figuras en la pizarra.\r\n") + error.what();
    }
    const Guard guard(lock);
    const CerrojoCompartido cerrojo(fd.get(), LOCK_EX);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0 || diagnosticar(fd.get(), size).hayRegistro) return std::nullopt;  // a record is kept there
    if (!admiteRegistro(fd.get(), size) && (errno == ENOTSUP || errno == EPERM)) sinRegistro(errno);
    return std::nullopt;
}

void PizarraFichero::sinRegistro(int error) {
    if (!conRegistro) return;
    conRegistro = false;
    const char* const causa = error == EPERM ? "the file takes no extended attributes (append-only?)"
                                             : "its file system keeps no user extended attributes";
    consolaError("pizarra: warning: appends to " + rutaAbsoluta + " go unrecorded, as " + causa +
                 ": a figure that a kill cuts short stays in the board");
}

// An append that a killed process left unfinished: the whole lines it wrote
// stay, the figure it cut short goes, and so does its record; so does a
// record of an append that ended, or one that is not ours, cutting nothing.
// Another program's line is never cut: where it cannot be told from the cut
// figure, both stay and the doubt is said.
PizarraFichero::Reparacion PizarraFichero::quitarCorte(int fd, off_t size) {
    const Diagnostico diagnostico = diagnosticar(fd, size);
    if (!diagnostico.hayRegistro || diagnostico.finEntero < 0) return {size, std::nullopt};
    const off_t fin = diagnostico.finEntero;
    if (fin < size && ::ftruncate(fd, fin) != 0) return {size, std::nullopt};  // tried again next time
    terminarAnotacion(fd);
    switch (diagnostico.duda) {
    case Diagnostico::Duda::anadidoTrasCorte:
        return {size, "Pizarra sin reparar: otro programa anadio figuras tras una figura cortada"};
    case Diagnostico::Duda::registroAntiguo:
        return {size,
                "Pizarra sin reparar: una version anterior del servidor corto una figura que no se puede "
                "separar de lo que la sigue"};
    case Diagnostico::Duda::ninguna:
        break;
    }
    if (fin == size) return {size, std::nullopt};
    return {fin, "Pizarra reparada: quitada una figura cortada de " + std::to_string(size - fin) + " bytes"};
}

// Under the shared lock no append is under way: a record there was left by
// a killed process, and the replay stops before the figure it cut short.
off_t PizarraFichero::finLeible(int fd, off_t size) const {
    if (size < 0 || size == finConocido) return size;
    const off_t fin = diagnosticar(fd, size).finEntero;
    return fin < 0 ? size : fin;
}

std::unique_ptr<Pizarra::Lectura> PizarraFichero::abrirParaLeer() {
    Fd fichIn = abrir(O_RDONLY);
    const Identidad de = identidad(fichIn.get());
    off_t size = 0;
    std::uint64_t anotadas = 0;
    off_t sinCr = 0;
    {
        const Guard guard(lock);
        const CerrojoCompartido cerrojo(fichIn.get(), LOCK_SH);
        size = finLeible(fichIn.get(), ::lseek(fichIn.get(), 0, SEEK_END));
        anotadas = lineasGuardadas;
        if (de != sinCrDe) {  // a file put in the board's place
            sinCrDe = de;
            sinCrHasta = 0;
        }
        if (size >= 0 && size < sinCrHasta) sinCrHasta = size;  // cut short by someone else
        sinCr = sinCrHasta;
    }
    if (size < 0) throw ioError("lseek " + fich);
    return std::make_unique<LecturaFichero>(std::move(fichIn), static_cast<std::uint64_t>(size), anotadas, *this, de,
                                            sinCr, fich);
}

// Whether `figuras`, written at the end of a file of `size` bytes, would
// start a line of their own: not after an unterminated last line, and, for
// an empty first figure, not after a lone CR, which its LF would join.
bool PizarraFichero::empiezaLinea(int fd, off_t size, std::string_view figuras) const {
    if (size == 0 || size == finConocido) return true;
    char ultimo = '\n';
    if (::pread(fd, &ultimo, 1, size - 1) != 1) return true;
    return ultimo == '\n' || (ultimo == '\r' && figuras.front() != '\n');
}

// The board stays open between appends; a file removed or replaced
// meanwhile is the one the next append finds, and an append that took the
// lock of a file just replaced tries again on the new one.
Orden PizarraFichero::anotar(std::string_view figuras, std::uint64_t cuantas) {
    for (int intento = 0;; ++intento) {
        const Guard guard(lock);
        if (!paraAnotar.valid()) paraAnotar = abrir(O_RDWR | O_APPEND | O_CREAT);  // read too, for the last byte
        if (const std::optional<std::uint64_t> orden = escribirAlFinal(paraAnotar.get(), figuras, cuantas))
            return {0, 0, *orden};
        paraAnotar.reset();
        if (intento == 2) throw ioError("write " + fich, "The board keeps being replaced");
    }
}

// Whether the board's name may point elsewhere than `fd` since it was
// opened: drains the watch's events, and says yes to any about the name.
// Without a watch, it always may.
bool PizarraFichero::reemplazado(int fd) {
    if (!vigia.valid()) {
        struct stat estado {};
        return ::fstat(fd, &estado) != 0 || estado.st_nlink == 0;
    }
    alignas(inotify_event) char eventos[2 * (sizeof(inotify_event) + NAME_MAX + 1)];  // a worker's stack is small
    bool perdida = false;
    for (;;) {
        const ssize_t leidos = ::read(vigia.get(), eventos, sizeof eventos);
        if (leidos < 0 && errno == EINTR) continue;
        if (leidos <= 0) break;
        for (ssize_t pos = 0; pos < leidos;) {
            inotify_event evento{};
            std::memcpy(&evento, eventos + pos, sizeof evento);
            const char* const nombre = eventos + pos + sizeof evento;
            if (evento.len == 0 || nombreDelFichero == nombre) cambiado = true;
            if ((evento.mask & IN_IGNORED) != 0) perdida = true;  // the folder went: no more word from it
            pos += static_cast<ssize_t>(sizeof evento + evento.len);
        }
    }
    if (perdida) vigia.reset();
    const bool reemplazado = cambiado;
    cambiado = false;
    return reemplazado;
}

// The append is recorded while it is under way, so that a kill in the
// middle of the write leaves a figure that the next append, replay or
// start-up knows to be cut short; another process's record is looked for
// whenever the file has changed since our last append.
std::optional<std::uint64_t> PizarraFichero::escribirAlFinal(int fd, std::string_view figuras, std::uint64_t cuantas) {
    const CerrojoCompartido cerrojo(fd, LOCK_EX);
    if (reemplazado(fd)) return std::nullopt;
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size >= 0 && size < sinCrHasta) sinCrHasta = size;
    if (size >= 0 && size != finConocido) {
        Reparacion reparacion = quitarCorte(fd, size);
        if (reparacion.aviso) consola(*reparacion.aviso);
        size = reparacion.size;
    }
    const bool separar = size > 0 && !empiezaLinea(fd, size, figuras);
    finConocido = -1;
    const off_t desde = size + separar;
    const bool registrada = size >= 0 && conRegistro && empezarAnotacion(fd, desde, figuras);
    if (size >= 0 && !registrada && conRegistro && (errno == ENOTSUP || errno == EPERM)) sinRegistro(errno);
    if (!writeParts(fd, {separar ? "\n" : "", figuras})) {
        const IOError error = ioError("write " + fich);
        if (size >= 0) lineasGuardadas += conservarLineasEnteras(fd, size, separar, figuras);
        if (registrada) terminarAnotacion(fd);
        throw error;
    }
    if (registrada) terminarAnotacion(fd);
    const off_t fin = desde + static_cast<off_t>(figuras.size());
    if (size >= 0) finConocido = fin;
    if (size >= 0 && size == sinCrHasta) sinCrHasta = finConocido;  // our figures hold no CR
    lineasGuardadas += cuantas;
    return lineasGuardadas;
}
