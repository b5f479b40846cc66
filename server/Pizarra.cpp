#include "Pizarra.h"

#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IOError.h"
#include "LineWriter.h"

namespace {

// Best effort: the error worth reporting is the write's.
void deshacer(int fd, off_t size) {
    if (::ftruncate(fd, size) != 0) return;
}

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

Fd Pizarra::abrir(int flags) const {
    Fd fd(::open(fich.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd.valid()) throw ioError("open " + fich);
    return fd;
}

Pizarra::Instantanea Pizarra::abrirParaLeer(Fd& fichIn) {
    fichIn = abrir(O_RDONLY);
    struct stat estado {};
    const std::lock_guard guard(lock);
    if (::fstat(fichIn.get(), &estado) != 0) throw ioError("fstat " + fich);
    if (!S_ISREG(estado.st_mode)) return {std::nullopt, lineasGuardadas};
    return {static_cast<std::uint64_t>(estado.st_size), lineasGuardadas};
}

// Whether `figura` and its LF, written at the end of a file of `size` bytes,
// would stand as a line of their own: not after an unterminated last line,
// and, for an empty figure, not after a lone CR, which its LF would join.
bool Pizarra::empiezaLinea(int fd, off_t size, std::string_view figura) const {
    if (size == 0 || size == finConocido) return true;
    char ultimo = '\n';
    if (::pread(fd, &ultimo, 1, size - 1) != 1) return true;
    return ultimo == '\n' || (ultimo == '\r' && !figura.empty());
}

// One figure, one write: appends of different workers never mix, and a
// foreign last line without its terminator is ended before ours. A write
// that fails (disk full, file size limit) is undone, so that the file never
// keeps half a line, and reported.
std::uint64_t Pizarra::anotar(Fd& fichOut, std::string_view figura) {
    const std::lock_guard guard(lock);
    fichOut = abrir(O_RDWR | O_APPEND | O_CREAT);  // read too, for the last byte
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
