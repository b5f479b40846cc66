// The rhythm of a session's pauses.
#pragma once

#include <chrono>

using Reloj = std::chrono::steady_clock;

// A pause ends `periodo` after the client's last input or the last
// delivery, and, while the client stays silent, every `periodo` after that.
class Pausa {
public:
    Pausa(Reloj::duration periodo, Reloj::time_point inicio) : periodo(periodo), inicio(inicio) {}

    void reiniciar(Reloj::time_point desde) { inicio = desde; }

    // The end of the first pause that ends at or after `instante`.
    Reloj::time_point finTras(Reloj::time_point instante) const {
        const Reloj::time_point primera = inicio + periodo;
        if (primera >= instante) return primera;
        const auto pendientes = (instante - primera + periodo - Reloj::duration(1)) / periodo;
        return primera + pendientes * periodo;
    }

private:
    const Reloj::duration periodo;
    Reloj::time_point inicio;
};
