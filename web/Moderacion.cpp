/*
 * Keeps a board's lock and bans in memory and mirrors them to a small text file. Each decision
 * changes memory first and then rewrites the whole file, so a failed write throws but leaves the
 * decision in force. Loading adds to what is already held, so it belongs once, before any
 * decision.
 */
#include "Moderacion.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/IOError.h"

namespace web {

// The file: `bloqueada` on a line when locked, and `veto <network>
// <seconds since the epoch it lasts until>` for each ban.
void Moderacion::cargar() {
    if (fichero.empty()) return;
    std::ifstream entrada(fichero);
    if (!entrada) {
        // No file yet means nothing was decided; one that exists but does not open is an error.
        if (!std::filesystem::exists(fichero)) return;
        throw ioError("open " + fichero.string());
    }
    std::string linea;
    while (std::getline(entrada, linea)) {
        std::istringstream palabras(linea);
        std::string clave, red;
        long long hasta = 0;
        // Blank lines are skipped.
        if (!(palabras >> clave)) continue;
        if (clave == "bloqueada") {
            cerrada = true;
        } else if (clave == "veto" && palabras >> red >> hasta && leerRed(red)) {
            vetos.push_back({*leerRed(red), Clock::time_point(std::chrono::seconds(hasta))});
        } else {
            throw std::invalid_argument(fichero.string() + ": not a line of the board's state: " + linea);
        }
    }
}

void Moderacion::bloquear(bool si) {
    cerrada = si;
    guardar();
}

void Moderacion::vetar(const Red& red, std::chrono::seconds durante, Clock::time_point ahora) {
    // Expired bans leave the list only here, when another is added; until then vetada() passes
    // over them.
    std::erase_if(vetos, [ahora](const Veto& veto) { return veto.hasta <= ahora; });
    vetos.push_back({red, ahora + durante});
    guardar();
}

bool Moderacion::vetada(const ip::address& direccion, Clock::time_point ahora) const {
    // A ban ends at its very instant: with `hasta` equal to `ahora` it no longer counts, matching
    // the <= in vetar().
    return std::any_of(vetos.begin(), vetos.end(),
                       [&](const Veto& veto) { return veto.hasta > ahora && veto.red.contiene(direccion); });
}

// Written beside it and renamed over it: a restart never reads half.
void Moderacion::guardar() const {
    if (fichero.empty()) return;
    std::string texto;
    if (cerrada) texto += "bloqueada\n";
    for (const Veto& veto : vetos)
        texto +=
            "veto " + veto.red.texto() + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(veto.hasta.time_since_epoch()).count()) +
            "\n";
    const std::filesystem::path temporal = fichero.string() + ".nuevo";
    {
        // O_TRUNC clears whatever an interrupted save left under this name.
        const Fd salida(::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!salida.valid()) throw ioError("open " + temporal.string());
        // The data is synced before the rename, so the new name never points to contents still
        // unwritten after a power cut.
        if (!writeAll(salida.get(), texto) || ::fsync(salida.get()) != 0) throw ioError("write " + temporal.string());
    }
    if (::rename(temporal.c_str(), fichero.c_str()) != 0) throw ioError("rename " + fichero.string());
}

}  // namespace web
