// What a board's moderators decided and the bridge keeps across restarts,
// in a file of its state directory: whether the board is locked (only
// moderators draw), and the networks banned from it until when.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "Red.h"

namespace web {

class Moderacion {
public:
    using Clock = std::chrono::system_clock;

    // `fichero` empty: kept in memory only (a bridge with no state
    // directory).
    explicit Moderacion(std::filesystem::path fichero) : fichero(std::move(fichero)) {}
    // Reads what was kept. Throws IOError, or std::invalid_argument for a
    // file that is not one of these.
    void cargar();

    bool bloqueada() const { return cerrada; }
    // Throw IOError when the decision cannot be kept; it holds all the same
    // until the bridge stops.
    void bloquear(bool si);
    void vetar(const Red& red, std::chrono::seconds durante, Clock::time_point ahora);
    bool vetada(const ip::address& direccion, Clock::time_point ahora) const;

private:
    void guardar() const;

    struct Veto {
        Red red;
        Clock::time_point hasta;
    };
    std::filesystem::path fichero;
    bool cerrada = false;
    std::vector<Veto> vetos;
};

}  // namespace web
