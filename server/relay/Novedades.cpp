/*
 * Keeps only the first untaken post's time, while every post raises the count.
 */
#include "relay/Novedades.h"

#include <utility>

void Novedades::anunciar(Reloj::time_point tomada) {
    {
        const Guard guard(lock);
        if (!primera) primera = tomada;
    }
    // Raised once the time is stored, so a woken relay finds it.
    cuenta.fetch_add(1);
    cuenta.notify_one();
}

std::optional<Reloj::time_point> Novedades::tomar() {
    const Guard guard(lock);
    return std::exchange(primera, std::nullopt);
}
