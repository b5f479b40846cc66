#include "Pizarra.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IOError.h"
#include "LineWriter.h"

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

}  // namespace

Pizarra& Pizarra::de(const std::string& fich) {
    static std::mutex registro;
    // Never freed: the workers that use them live as long as the process.
    static auto& pizarras = *new std::map<std::string, std::unique_ptr<Pizarra>>;
    const std::lock_guard guard(registro);
    auto& pizarra = pizarras[fich];
    if (!pizarra) pizarra = std::make_unique<Pizarra>(fich);
    return *pizarra;
}

// Opened without blocking, so that a FIFO put in the board's place can
// neither hold a session in open() nor, being refused, in a write.
Fd Pizarra::abrir(int flags) const {
    Fd fd(::open(fich.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.valid()) throw ioError("open " + fich);
    struct stat estado {};
    if (::fstat(fd.get(), &estado) != 0) throw ioError("fstat " + fich);
    if (!S_ISREG(estado.st_mode)) throw ioError("open " + fich, "Not a regular file");
    return fd;
}

// A directory, a FIFO or a device as the board would fail every session,
// or block it for good: it is refused before anything starts. An existing
// file is not opened, so that one the server may not write is still taken;
// a symbolic link that points nowhere yet gets its file.
void Pizarra::asegurar() const {
    struct stat estado {};
    if (::stat(fich.c_str(), &estado) != 0) {
        abrir(O_WRONLY | O_CREAT);
        return;
    }
    if (!S_ISREG(estado.st_mode)) throw ioError("open " + fich, "Not a regular file");
}

Pizarra::Instantanea Pizarra::abrirParaLeer(Fd& fichIn) {
    fichIn = abrir(O_RDONLY);
    const std::lock_guard guard(lock);
    const CerrojoCompartido cerrojo(fichIn.get(), LOCK_SH);
    const off_t size = ::lseek(fichIn.get(), 0, SEEK_END);
    if (size < 0 || ::lseek(fichIn.get(), 0, SEEK_SET) != 0) throw ioError("lseek " + fich);
    return {static_cast<std::uint64_t>(size), lineasGuardadas};
}

// Whether `figuras`, written at the end of a file of `size` bytes, would
// start a line of their own: not after an unterminated last line, and, for
// an empty first figure, not after a lone CR, which its LF would join.
bool Pizarra::empiezaLinea(int fd, off_t size, std::string_view figuras) const {
    if (size == 0 || size == finConocido) return true;
    char ultimo = '\n';
    if (::pread(fd, &ultimo, 1, size - 1) != 1) return true;
    return ultimo == '\n' || (ultimo == '\r' && figuras.front() != '\n');
}

// One write for all the figures: appends of different workers never mix,
// and a foreign last line without its terminator is ended before ours. A
// write that fails (disk full, file size limit) is undone, so that the file
// never keeps half a line, and reported.
std::uint64_t Pizarra::anotar(Fd& fichOut, std::string_view figuras, std::uint64_t cuantas) {
    fichOut = abrir(O_RDWR | O_APPEND | O_CREAT);  // read too, for the last byte
    const std::uint64_t orden = escribirAlFinal(fichOut.get(), figuras, cuantas);
    fichOut.reset();
    return orden;
}

std::uint64_t Pizarra::escribirAlFinal(int fd, std::string_view figuras, std::uint64_t cuantas) {
    const std::lock_guard guard(lock);
    const CerrojoCompartido cerrojo(fd, LOCK_EX);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const bool separar = size > 0 && !empiezaLinea(fd, size, figuras);
    finConocido = -1;
    if (!writeParts(fd, {separar ? "\n" : "", figuras})) {
        const IOError error = ioError("write " + fich);
        if (size >= 0) lineasGuardadas += conservarLineasEnteras(fd, size, separar, figuras);
        throw error;
    }
    if (size >= 0) finConocido = size + static_cast<off_t>(separar + figuras.size());
    lineasGuardadas += cuantas;
    return lineasGuardadas;
}

Pizarra::Turno Pizarra::turno() {
    std::unique_lock guard(turnos);
    if (cerrada) sinTurnos.wait(guard, [] { return false; });
    ++turnosFuera;
    return Turno(*this);
}

void Pizarra::terminarTurno() {
    const std::lock_guard guard(turnos);
    if (--turnosFuera == 0 && cerrada) sinTurnos.notify_all();
}

bool Pizarra::cerrar(std::chrono::steady_clock::time_point plazo) {
    std::unique_lock guard(turnos);
    cerrada = true;
    return sinTurnos.wait_until(guard, plazo, [this] { return turnosFuera == 0; });
}
