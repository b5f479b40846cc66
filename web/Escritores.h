// The few sessions through which every page's figures reach the server.
// Three: one lost session stops no more than a third of the pages while it
// is opened again, and the server's thousand sessions stay its clients'.
// A page's figures always take the same session, so that they are stored
// in the order it drew them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Direccion.h"
#include "Escritor.h"

namespace web {

class Escritores {
public:
    static constexpr std::size_t cuantos = 3;
    // What the sessions may hold, queued or not yet seen on the board;
    // past it, pages wait to be read until there is room.
    static constexpr std::size_t retenidoMaximo = std::size_t{16} << 20;

    // `cambio` hears when the server is found away (a session failed) and
    // when every session works again; `fallo`, each connection to the
    // server that failed or ended. `reposo`: see Escritor.
    Escritores(boost::asio::io_context& io, const Direccion& servidor, std::chrono::seconds reposo,
               std::function<void(bool)> cambio, const std::function<void()>& fallo);

    void empezar();
    void parar();

    // Queues page `autor`'s figure line (without its LF). False when the
    // sessions hold all they may: `cuandoHaya` then runs once there is room.
    bool mandar(std::uint64_t autor, std::string_view linea, std::function<void()> cuandoHaya);
    // A line the board now holds.
    void vista(std::string_view linea);
    // Whether the server takes figures, as far as the sessions know: none
    // of them failed since it last worked.
    bool disponibles() const { return fallando == 0; }

private:
    void cambiar(bool bien);
    std::size_t retenidos() const;
    void avisarHueco();

    std::vector<std::shared_ptr<Escritor>> sesiones;
    std::function<void(bool)> cambio;
    std::size_t fallando = 0;
    std::vector<std::function<void()>> esperando;
};

}  // namespace web
