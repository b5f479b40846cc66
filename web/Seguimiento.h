// What the bridge makes of a board it follows: the board itself
// (`Tablero`), the lines its writer sessions learn are stored, the page
// numbers already taken, and every open page of the board told that there
// is more.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Escritores.h"
#include "Fuente.h"
#include "Numeracion.h"
#include "Tablero.h"

namespace web {

class Seguimiento : public Oyente {
public:
    // `avisar` tells every open page of the board that it changed.
    Seguimiento(Escritores& escritores, std::function<void()> avisar)
        : escritores(escritores), avisar(std::move(avisar)) {}

    void lineas(std::string_view enteras) override;
    void nuevaEra(std::string_view porque) override;
    void alDia() override;

    const Tablero& tablero() const { return pizarra; }
    // Whether the board as it stood when last looked at is read whole: a
    // page's first lines wait for it.
    bool leida() const { return alDiaAhora; }
    // Whether a page's line of this number is still to be taken: a line
    // the board holds, or one taken before, is not.
    bool tomar(const Numeracion& n) { return tomadas.tomar(n); }

    // The board's name, for the console line that says it is followed.
    std::string nombre;

private:
    Escritores& escritores;
    std::function<void()> avisar;
    Tablero pizarra;
    Tomadas tomadas;
    bool alDiaAhora = false;
    bool dicho = false;  // the console has said the board is followed
};

}  // namespace web
