// What every connection of the bridge is handed: the configuration, the
// event loop, the registry of live connections, the metrics and the
// refusals' console lines. Built once in main and lent to each connection.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Configuracion.h"
#include "Metricas.h"
#include "Rechazos.h"
#include "Registro.h"

class Entorno {
public:
    Entorno(asio::io_context& io, const Configuracion& config);
    Entorno(const Entorno&) = delete;
    Entorno& operator=(const Entorno&) = delete;

    // Starts the once-a-second round: the refusals' summaries, and memory
    // given back to the system once pages have closed.
    void empezar();
    void parar();

    // Counts a refusal of `clave` and says `linea`, summarised.
    void rechazar(Rechazo rechazo, const std::string& clave, std::string_view linea);
    // A page has ended: its memory is given back at the next round.
    void paginaTerminada() { devolverMemoria = true; }

    const Configuracion& config;
    asio::io_context& io;
    Registro registro;
    Metricas metricas;

private:
    void cadaSegundo();

    Rechazos rechazos;
    asio::steady_timer reloj;
    bool devolverMemoria = false;
};
