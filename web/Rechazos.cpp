/*
 * Lets refusal lines through to `salida` until the second's quota is used, and tallies the rest by
 * reason. Both public methods first start a new second if the old one has run out, so its tally
 * goes out before anything newer.
 */
#include "Rechazos.h"

namespace web {

namespace {

constexpr auto intervalo = std::chrono::seconds(1);

}  // namespace

Rechazos::Rechazos(Salida salida, std::size_t lineasPorSegundo)
    : salida(std::move(salida)), lineasPorSegundo(lineasPorSegundo) {}

void Rechazos::rechazar(std::string_view motivo, const std::string& clave, std::string_view linea,
                        Clock::time_point ahora) {
    if (ahora - segundo >= intervalo) empezarSegundo(ahora);
    // The size is tested first, so `dichas` never outgrows the quota: at 10, an eleventh address
    // is only counted, like a repeat.
    if (dichas.size() < lineasPorSegundo && dichas.insert(clave).second) {
        salida(linea);
        return;
    }
    auto [cuenta, nueva] = callados.try_emplace(std::string(motivo), 0);
    ++cuenta->second;
}

void Rechazos::resumir(Clock::time_point ahora) {
    if (ahora - segundo >= intervalo) empezarSegundo(ahora);
}

// The counts of the second that ended, in one line, and a new second.
void Rechazos::empezarSegundo(Clock::time_point ahora) {
    if (!callados.empty()) {
        std::string linea = "Rechazos no mostrados:";
        const char* separador = " ";
        for (const auto& [motivo, cuantos] : callados) {
            linea += separador + motivo + " " + std::to_string(cuantos);
            separador = ", ";
        }
        salida(linea);
        callados.clear();
    }
    dichas.clear();
    segundo = ahora;
}

}  // namespace web
