// What the bridge makes of the board it follows: the board itself
// (`Tablero`), the lines its writer sessions learn are stored, the page
// numbers already taken, and every open page told that there is more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Escritores.h"
#include "Fuente.h"
#include "Numeracion.h"
#include "Registro.h"
#include "Tablero.h"

class Seguimiento : public Oyente {
public:
    Seguimiento(Registro& registro, Escritores& escritores) : registro(registro), escritores(escritores) {}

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
    void avisar();

    Registro& registro;
    Escritores& escritores;
    Tablero pizarra;
    Tomadas tomadas;
    bool alDiaAhora = false;
    bool dicho = false;  // the console has said the board is followed
};
