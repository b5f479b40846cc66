/*
 * Thins out refusal lines per key, with a window that starts when a line is said. A refusal inside
 * it only raises a count, told by the first refusal after the window or by resumir, whichever
 * comes first. resumir also drops finished keys, which makes room for new ones.
 */
#include "Rechazos.h"

namespace {

constexpr auto intervalo = std::chrono::seconds(1);

}  // namespace

Rechazos::Rechazos(Salida salida, std::size_t direccionesMaximas)
    : salida(std::move(salida)), direccionesMaximas(direccionesMaximas) {}

void Rechazos::rechazar(const std::string& clave, std::string_view linea, Reloj::time_point ahora) {
    const auto cuenta = cuentas.find(clave);
    if (cuenta != cuentas.end()) {
        // Refusals at 0.0, 0.4 and 0.9 s say one line and leave callados at 2; one at 1.2 s says
        // that 2, then its own line.
        if (ahora - cuenta->second.desde < intervalo) {
            ++cuenta->second.callados;
            return;
        }
        decirCallados(clave, cuenta->second);
        cuenta->second = Cuenta{ahora, 0};
        salida(linea);
        return;
    }
    if (cuentas.size() >= direccionesMaximas) {
        if (otrosCallados++ == 0) otrosDesde = ahora;
        return;
    }
    cuentas.emplace(clave, Cuenta{ahora, 0});
    salida(linea);
}

void Rechazos::resumir(Reloj::time_point ahora) {
    for (auto cuenta = cuentas.begin(); cuenta != cuentas.end();) {
        if (ahora - cuenta->second.desde < intervalo) {
            ++cuenta;
            continue;
        }
        decirCallados(cuenta->first, cuenta->second);
        cuenta = cuentas.erase(cuenta);
    }
    // The window of the others runs from the first one counted.
    if (otrosCallados > 0 && ahora - otrosDesde >= intervalo) {
        salida("Rechazos no mostrados de otras direcciones: " + std::to_string(otrosCallados));
        otrosCallados = 0;
    }
}

void Rechazos::decirCallados(const std::string& clave, const Cuenta& cuenta) {
    if (cuenta.callados == 0) return;
    salida("Rechazos no mostrados desde " + clave + ": " + std::to_string(cuenta.callados));
}
