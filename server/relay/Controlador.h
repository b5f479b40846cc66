// The relay: copies each worker's newest figure into the mailboxes of all
// other busy workers, and, for a board kept in Redis, the newest figure of
// the other servers into all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "relay/Ajenas.h"
#include "board/Figura.h"
#include "session/Hilo.h"
#include "session/Monohilo.h"
#include "relay/Novedades.h"
#include "common/Reloj.h"

class Controlador : public Hilo {
public:
    // Wakes on `novedades` when a worker, or the follower through
    // `ajenas`, offers a figure; a file board has no `ajenas`.
    Controlador(std::span<const std::unique_ptr<Monohilo>> hilos, Novedades& novedades, Ajenas* ajenas = nullptr);

    // One scan of the pool; true when it found a figure to relay.
    bool pasada();

protected:
    void run() override;

private:
    static void descansar();
    [[noreturn]] static void detenerServidor(std::string_view descripcion);

    static constexpr std::int32_t deFuera = -1;  // the sender of a figure from another server
    void mandarATodos(std::int32_t origen, Reloj::time_point tomada);

    const std::span<const std::unique_ptr<Monohilo>> hilos;
    const std::int32_t NUM_ESCLAVOS;
    Novedades& novedades;
    Ajenas* const ajenas;

    Figura cambios;  // the figure being copied; only the relay's thread
    struct Destino {
        Reloj::time_point entrega;
        std::int32_t hilo;
    };
    std::vector<Destino> destinos;  // kept between scans; only the relay's thread
};
