// The relay: copies each worker's newest figure into the mailboxes of all
// other busy workers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Hilo.h"
#include "Monohilo.h"

class Controlador : public Hilo {
public:
    explicit Controlador(std::span<const std::unique_ptr<Monohilo>> hilos);

    // One scan of the pool; true when it found a figure to relay.
    bool pasada();

protected:
    void run() override;

private:
    static void descansar();

    const std::span<const std::unique_ptr<Monohilo>> hilos;
    const std::int32_t NUM_ESCLAVOS;
    Monohilo::Figura cambios;  // the figure being copied
};
