// The relay: copies each worker's newest figure into the mailboxes of all
// other busy workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "Figura.h"
#include "Hilo.h"
#include "Monohilo.h"

class Controlador : public Hilo {
public:
    explicit Controlador(std::span<const std::unique_ptr<Monohilo>> hilos);

    // One scan of the pool; true when it found a figure to relay.
    bool pasada();
    // Called by a worker after it has offered a figure: wakes the relay.
    static void avisar() noexcept;

protected:
    void run() override;

private:
    static void descansar();
    [[noreturn]] static void detenerServidor(std::string_view descripcion);

    const std::span<const std::unique_ptr<Monohilo>> hilos;
    const std::int32_t NUM_ESCLAVOS;
    Figura cambios;  // the figure being copied; only the relay's thread
    // Figures offered so far, by every worker (avisar); the relay sleeps on
    // it while nobody sends anything.
    static std::atomic<std::uint32_t> novedades;
};
