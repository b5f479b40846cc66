// The relay: copies each worker's newest figure into the mailboxes of all
// other busy workers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Figura.h"
#include "Hilo.h"
#include "Monohilo.h"
#include "Novedades.h"
#include "Reloj.h"

class Controlador : public Hilo {
public:
    // Wakes on `novedades` when a worker offers a figure.
    Controlador(std::span<const std::unique_ptr<Monohilo>> hilos, Novedades& novedades);

    // One scan of the pool; true when it found a figure to relay.
    bool pasada();

protected:
    void run() override;

private:
    static void descansar();
    [[noreturn]] static void detenerServidor(std::string_view descripcion);

    void mandarATodos(std::int32_t origen, Reloj::time_point tomada);

    const std::span<const std::unique_ptr<Monohilo>> hilos;
    const std::int32_t NUM_ESCLAVOS;
    Novedades& novedades;

    Figura cambios;  // the figure being copied; only the relay's thread
    struct Destino {
        Reloj::time_point entrega;
        std::int32_t hilo;
    };
    std::vector<Destino> destinos;  // kept between scans; only the relay's thread
};
