// A token bucket: `ritmo` tokens a second flow in, up to `capacidad`; what
// a page sends takes them out, and a page that sends faster than the flow
// for longer than the bucket lasts finds it empty.
#pragma once

#include <algorithm>
#include <chrono>

namespace web {

class Cubeta {
public:
    using Clock = std::chrono::steady_clock;

    Cubeta(double ritmo, double capacidad, Clock::time_point ahora)
        : ritmo(ritmo), capacidad(capacidad), fichas(capacidad), ultima(ahora) {}

    // Takes `cuantas` tokens when there are that many; false, taking none,
    // when there are not.
    bool tomar(double cuantas, Clock::time_point ahora) {
        const std::chrono::duration<double> paso = ahora - ultima;
        ultima = ahora;
        fichas = std::min(capacidad, fichas + std::max(0.0, paso.count()) * ritmo);
        if (fichas < cuantas) return false;
        fichas -= cuantas;
        return true;
    }

    // How long until `cuantas` tokens are there, as far as the flow goes.
    Clock::duration espera(double cuantas, Clock::time_point ahora) const {
        const std::chrono::duration<double> paso = ahora - ultima;
        const double habra = std::min(capacidad, fichas + std::max(0.0, paso.count()) * ritmo);
        const double faltan = std::min(cuantas, capacidad) - habra;
        if (faltan <= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(faltan / ritmo));
    }
    // Whether it is full, as it would be after a long time unused.
    bool llena(Clock::time_point ahora) const { return espera(capacidad, ahora) == Clock::duration::zero(); }

private:
    double ritmo;
    double capacidad;
    double fichas;
    Clock::time_point ultima;
};

}  // namespace web
