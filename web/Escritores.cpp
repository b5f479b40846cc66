/*
 * Spreads the pages' lines over a fixed set of Escritor sessions and sums up their state and held
 * bytes. A full mandar leaves a callback, which vista runs once enough lines were seen.
 */
#include "Escritores.h"

namespace web {

Escritores::Escritores(boost::asio::io_context& io, const Direccion& servidor, std::chrono::seconds reposo,
                       std::function<void(bool)> cambio, const std::function<void()>& fallo)
    : cambio(std::move(cambio)) {
    for (std::size_t i = 0; i < cuantos; ++i)
        sesiones.push_back(std::make_shared<Escritor>(
            io, servidor, i + 1, reposo, [this](bool bien) { cambiar(bien); }, fallo));
}

void Escritores::empezar() {
    for (const auto& sesion : sesiones) sesion->empezar();
}

void Escritores::parar() {
    for (const auto& sesion : sesiones) sesion->parar();
}

void Escritores::cambiar(bool bien) {
    const bool antes = disponibles();
    // Sessions alternate their reports, so this cannot go below zero. Going from 0 to 1 tells
    // false, 1 to 2 nothing, 1 to 0 true.
    fallando = bien ? fallando - 1 : fallando + 1;
    if (antes != disponibles()) cambio(disponibles());
}

std::size_t Escritores::retenidos() const {
    std::size_t total = 0;
    for (const auto& sesion : sesiones) total += sesion->retenidos();
    return total;
}

bool Escritores::mandar(std::uint64_t autor, std::string_view linea, std::function<void()> cuandoHaya) {
    // Authors 1, 4 and 7 share a session. The line is queued even when the answer is false.
    sesiones[autor % sesiones.size()]->mandar(linea);
    if (retenidos() <= retenidoMaximo) return true;
    esperando.push_back(std::move(cuandoHaya));
    return false;
}

void Escritores::vista(std::string_view linea) {
    for (const auto& sesion : sesiones)
        if (sesion->vista(linea)) break;
    if (!esperando.empty()) avisarHueco();
}

void Escritores::avisarHueco() {
    if (retenidos() > retenidoMaximo / 2) return;
    std::vector<std::function<void()>> despertar;
    // Emptied first, as a callback may call mandar and wait again.
    despertar.swap(esperando);
    for (auto& cuando : despertar) cuando();
}

}  // namespace web
