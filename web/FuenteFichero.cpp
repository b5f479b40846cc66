#include "FuenteFichero.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Consola.h"
#include "Tablero.h"
#include "common/IOError.h"

namespace web {

namespace {

constexpr std::size_t bloque = Tablero::lineaMaxima + std::size_t{64} * 1024;
constexpr std::size_t entrega = std::size_t{1} << 20;  // what one `lineas` call carries at most
constexpr std::size_t colaGuardada = 64;
constexpr std::uint32_t delFichero = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t deLaCarpeta = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

// Lines end at LF, CR or CR LF; each is passed with one LF. `datos` ends
// at a line end, so a CR LF pair is never split.
void convertir(const char* datos, std::size_t cuantos, std::string& salida) {
    const char* fin = datos + cuantos;
    while (datos < fin) {
        const auto* cr = static_cast<const char*>(std::memchr(datos, '\r', static_cast<std::size_t>(fin - datos)));
        if (cr == nullptr) {
            salida.append(datos, fin);
            return;
        }
        salida.append(datos, cr);
        salida.push_back('\n');
        datos = cr + 1;
        if (datos < fin && *datos == '\n') ++datos;
    }
}

}  // namespace

FuenteFichero::FuenteFichero(boost::asio::io_context& io, const std::filesystem::path& ruta)
    : ruta(std::filesystem::absolute(ruta)), avisos(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), espera(io) {
    if (!avisos.valid()) throw ioError("inotify_init1");
    const std::string carpeta = this->ruta.parent_path().string();
    vigilaCarpeta = ::inotify_add_watch(avisos.get(), carpeta.c_str(), deLaCarpeta);
    if (vigilaCarpeta < 0) throw ioError("inotify_add_watch " + carpeta);
    espera.assign(::dup(avisos.get()));
}

void FuenteFichero::empezar(Oyente& quien) {
    oyente = &quien;
    if (!abrir()) consola("La pizarra " + ruta.string() + " no existe todavia: se espera a que aparezca");
    leer();
    oyente->alDia();
    esperar();
}

void FuenteFichero::parar() {
    parado = true;
    boost::system::error_code ignorado;
    espera.cancel(ignorado);
}

void FuenteFichero::esperar() {
    espera.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& error) {
        if (error || parado) return;
        // A board that cannot be read now (replaced by a folder, say) is
        // read again at the next change; the pages keep what they have.
        try {
            sucesos();
        } catch (const IOError& fallo) {
            consola(std::string("Error siguiendo la pizarra.\r\n") + fallo.what());
        }
        esperar();
    });
}

// What the events say is looked at once for all of them: the file as it
// now is tells what happened.
void FuenteFichero::sucesos() {
    alignas(inotify_event) char leidos[16 * 1024];
    while (::read(avisos.get(), leidos, sizeof leidos) > 0) {}
    mirar();
}

void FuenteFichero::mirar() {
    struct stat enRuta {};
    const bool hay = ::stat(ruta.c_str(), &enRuta) == 0;
    if (hay && (!fichero.valid() || enRuta.st_dev != dispositivo || enRuta.st_ino != nodo)) {
        const bool habia = fichero.valid();
        if (!abrir()) return;
        if (habia) {
            nuevaEra("el fichero ha sido reemplazado");
            return;
        }
    } else if (!fichero.valid()) {
        return;
    }
    if (const std::string porque = porQueCambio(); !porque.empty()) {
        nuevaEra(porque);
        return;
    }
    leer();
}

// False when nothing is at the path.
bool FuenteFichero::abrir() {
    Fd nuevo(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
    if (!nuevo.valid()) {
        if (errno == ENOENT) return false;
        throw ioError("open " + ruta.string());
    }
    struct stat visto {};
    if (::fstat(nuevo.get(), &visto) != 0) throw ioError("fstat " + ruta.string());
    if (vigilaFichero >= 0) ::inotify_rm_watch(avisos.get(), vigilaFichero);
    vigilaFichero = ::inotify_add_watch(avisos.get(), ruta.c_str(), delFichero);
    fichero = std::move(nuevo);
    dispositivo = visto.st_dev;
    nodo = visto.st_ino;
    pasado = 0;
    cola.clear();
    saltandoLinea = false;
    return true;
}

// What makes the lines passed no longer the file's first lines, or nothing.
std::string FuenteFichero::porQueCambio() {
    struct stat visto {};
    if (::fstat(fichero.get(), &visto) != 0) return {};
    if (visto.st_size < pasado)
        return "el fichero tiene " + std::to_string(visto.st_size) + " bytes, menos que los " + std::to_string(pasado) +
               " leidos";
    if (!colaIntacta()) return "el fichero ha cambiado en lo ya leido";
    return {};
}

bool FuenteFichero::colaIntacta() {
    if (cola.empty()) return true;
    std::string ahora(cola.size(), '\0');
    const ssize_t leidos = ::pread(fichero.get(), ahora.data(), ahora.size(), pasado - static_cast<off_t>(cola.size()));
    return leidos == static_cast<ssize_t>(cola.size()) && ahora == cola;
}

void FuenteFichero::nuevaEra(const std::string& porque) {
    consola("Nueva era de la pizarra: " + porque);
    pasado = 0;
    cola.clear();
    saltandoLinea = false;
    oyente->nuevaEra(porque);
    leer();
    oyente->alDia();
}

// Reads from the end of the last whole line passed to the file's end.
void FuenteFichero::leer() {
    if (!fichero.valid()) return;
    std::vector<char> datos(bloque);
    for (;;) {
        const ssize_t leidos = ::pread(fichero.get(), datos.data(), datos.size(), pasado);
        if (leidos < 0) {
            if (errno == EINTR) continue;
            throw ioError("read " + ruta.string());
        }
        const auto cuantos = static_cast<std::size_t>(leidos);
        if (cuantos == 0 || !pasarLineas(datos.data(), cuantos, cuantos < datos.size())) break;
    }
    if (!pendiente.empty()) pasar();
}

// Passes the whole lines of a block read at `pasado` and moves past them;
// false when the rest must wait for more of the file. A line longer than a
// block is passed as its start, which the board keeps cut, and the rest of
// it is skipped.
bool FuenteFichero::pasarLineas(const char* datos, std::size_t cuantos, bool hastaElFin) {
    std::size_t fin = cuantos;
    while (fin > 0 && datos[fin - 1] != '\n') --fin;
    if (fin == 0) {
        // A CR with a byte after it that is no LF ends a line too.
        for (std::size_t i = cuantos - 1; i-- > 0;)
            if (datos[i] == '\r') {
                fin = i + 1;
                break;
            }
    }
    if (saltandoLinea) {
        const auto* finDeLinea = std::find_if(datos, datos + cuantos, [](char c) { return c == '\n' || c == '\r'; });
        if (finDeLinea == datos + cuantos) {
            if (hastaElFin) return false;
            recordar(datos, cuantos);
            return true;
        }
        std::size_t saltados = static_cast<std::size_t>(finDeLinea - datos) + 1;
        if (*finDeLinea == '\r' && saltados < cuantos && datos[saltados] == '\n') ++saltados;
        if (*finDeLinea == '\r' && saltados == cuantos) {
            if (hastaElFin) return false;
            // Its LF may begin the next block: the CR is read again with it.
            recordar(datos, cuantos - 1);
            return true;
        }
        saltandoLinea = false;
        recordar(datos, saltados);
        return true;
    }
    if (fin == 0) {
        if (hastaElFin) return false;
        pendiente.append(datos, Tablero::lineaMaxima + 1);
        pendiente.push_back('\n');
        saltandoLinea = true;
        // A CR that ends the block ends the line: the skip starts at it.
        recordar(datos, datos[cuantos - 1] == '\r' ? cuantos - 1 : cuantos);
        if (pendiente.size() >= entrega) pasar();
        return true;
    }
    convertir(datos, fin, pendiente);
    recordar(datos, fin);
    if (pendiente.size() >= entrega) pasar();
    return true;
}

// Moves past the first `cuantos` bytes of a block read at `pasado`.
void FuenteFichero::recordar(const char* datos, std::size_t cuantos) {
    cola.assign(datos + cuantos - std::min(cuantos, colaGuardada), datos + cuantos);
    pasado += static_cast<off_t>(cuantos);
}

void FuenteFichero::pasar() {
    std::string enteras;
    enteras.swap(pendiente);
    oyente->lineas(enteras);
}

}  // namespace web
