// One board the bridge serves: the board it follows, the sessions that
// write its pages' figures to its server, and its pages. A bridge serves
// one board at `/`, or the boards of its configuration file, each at
// `/b/<name>/`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Claves.h"
#include "Configuracion.h"
#include "Escritores.h"
#include "Fuente.h"
#include "Metricas.h"
#include "Moderacion.h"
#include "Registro.h"
#include "Seguimiento.h"
#include "Vigia.h"

namespace web {

class Aula {
public:
    // `estado`: the folder where the board's lock and bans are kept, or
    // empty.
    Aula(boost::asio::io_context& io, Registro& registro, Metricas& metricas, DatosDeAula datos,
         std::chrono::seconds reposo, const std::string& estado);
    Aula(const Aula&) = delete;
    Aula& operator=(const Aula&) = delete;

    // Reads its keys and what its moderators decided, then the whole board,
    // and starts following it and writing to its server. Throws IOError, or
    // std::invalid_argument for a Redis URL, keys or state file that is not
    // a usable one.
    void empezar();
    void parar();

    // The role a key gives on this board; on a board with no keys, every
    // page draws.
    std::optional<Rol> rolDe(std::string_view clave) const;
    bool conClaves() const { return claves.has_value(); }
    // What the console calls the board: "Pizarra clase", or "Pizarra".
    std::string titulo() const { return datos.nombre.empty() ? "Pizarra" : "Pizarra " + datos.nombre; }

    const DatosDeAula datos;
    Escritores escritores;
    Seguimiento seguimiento;
    Moderacion moderacion;

private:
    void clavesCambiadas();

    boost::asio::io_context& io;
    Registro& registro;
    std::unique_ptr<Fuente> fuente;
    std::optional<Claves> claves;
    std::unique_ptr<Vigia> vigia;  // of the keys file
};

}  // namespace web
