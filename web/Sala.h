// One board the bridge serves: the board it follows, the sessions that
// write its pages' figures to its server, and its pages. A bridge serves
// one board at `/`, or the boards of its configuration file, each at
// `/b/<name>/`.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Configuracion.h"
#include "Escritores.h"
#include "Fuente.h"
#include "Metricas.h"
#include "Registro.h"
#include "Seguimiento.h"

class Sala {
public:
    Sala(boost::asio::io_context& io, Registro& registro, Metricas& metricas, DatosDeSala datos,
         std::chrono::seconds reposo);
    Sala(const Sala&) = delete;
    Sala& operator=(const Sala&) = delete;

    // Reads the whole board and starts following it and writing to its
    // server. Throws IOError, or std::invalid_argument for a Redis URL that
    // is not a usable one.
    void empezar();
    void parar();

    const DatosDeSala datos;
    Escritores escritores;
    Seguimiento seguimiento;

private:
    boost::asio::io_context& io;
    Registro& registro;
    std::unique_ptr<Fuente> fuente;
};
