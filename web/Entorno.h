// What every connection of the bridge is handed: the configuration, the
// event loop, the registry of live connections, the boards served, the
// metrics and the refusals' console lines. Built once in main and lent to
// each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Configuracion.h"
#include "Cubeta.h"
#include "Metricas.h"
#include "Rechazos.h"
#include "Registro.h"
#include "Aula.h"

namespace web {

class Entorno {
public:
    Entorno(asio::io_context& io, const Configuracion& config);
    Entorno(const Entorno&) = delete;
    Entorno& operator=(const Entorno&) = delete;

    // Starts every board and the once-a-second round: the refusals'
    // summaries, and memory given back to the system once pages have
    // closed. Throws what Aula::empezar throws.
    void empezar();
    void parar();

    // The board served at /b/<nombre>/, or at / when `nombre` is empty and
    // the bridge serves one board; nullptr when there is none.
    Aula* aula(std::string_view nombre) const;
    // Whether the bridge serves the boards of a configuration file.
    bool variasAulas() const { return config.aulas.size() != 1 || !config.aulas.front().nombre.empty(); }
    const std::vector<std::unique_ptr<Aula>>& todasLasAulas() const { return aulas; }

    // Counts a refusal of `clave` and says `linea`, summarised.
    void rechazar(Rechazo rechazo, const std::string& clave, std::string_view linea);
    // A page has ended: its memory is given back at the next round.
    void paginaTerminada() { devolverMemoria = true; }

    // Takes `bytes` of the board's replay for the pages of `clave`; when it
    // cannot, how long until it can.
    Cubeta::Clock::duration replay(const std::string& clave, std::size_t bytes);

    const Configuracion& config;
    asio::io_context& io;
    Registro registro;
    Metricas metricas;

private:
    void cadaSegundo();

    std::vector<std::unique_ptr<Aula>> aulas;
    std::map<std::string, Cubeta> replays;  // of the addresses that opened pages lately

    Rechazos rechazos;
    asio::steady_timer reloj;
    bool devolverMemoria = false;
};

}  // namespace web
