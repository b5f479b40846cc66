/*
 * Puts what the source reads into the board, then tells the pages through `avisar` once the new
 * state is in place.
 */
#include "Seguimiento.h"

#include "Consola.h"

namespace web {

void Seguimiento::lineas(std::string_view enteras) {
    const std::size_t antes = pizarra.lineas();
    pizarra.anadir(enteras);
    for (std::size_t i = antes; i < pizarra.lineas(); ++i) {
        const std::string_view linea = pizarra.linea(i);
        escritores.vista(linea);
        // A number already on the board counts as taken, so `tomar` refuses a page that sends it
        // again.
        if (const auto n = numeracionDe(linea)) tomadas.tomar(*n);
    }
    avisar();
}

void Seguimiento::nuevaEra(std::string_view) {
    pizarra.vaciar();
    alDiaAhora = false;
    avisar();
}

void Seguimiento::alDia() {
    alDiaAhora = true;
    if (!dicho) {
        consola("Siguiendo la pizarra " + nombre + " (" + std::to_string(pizarra.lineas()) + " lineas, " +
                std::to_string(pizarra.bytes()) + " bytes)");
        dicho = true;
    }
    avisar();
}

}  // namespace web
