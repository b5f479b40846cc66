// One worker of the pool: serves one client connection at a time, for
// connection after connection.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Hilo.h"
#include "Consola.h"
#include "Fd.h"
#include "IOError.h"
#include "LineReader.h"
#include "LineWriter.h"

class Monohilo : public Hilo {
public:
    // A figure on its way from its session to the mailboxes, shared,
    // unchanged, by every mailbox it is posted to. `orden` numbers the
    // append that stored it, so that a session whose replay already held it
    // does not send it again.
    struct FiguraGuardada {
        static constexpr std::uint64_t fueraDelTablero = std::numeric_limits<std::uint64_t>::max();
        std::string texto;
        std::uint64_t orden = fueraDelTablero;
    };
    using Figura = std::shared_ptr<const FiguraGuardada>;
    using Reloj = std::chrono::steady_clock;

    static constexpr std::size_t maxFigura = 1024 * 1024;  // bytes of one client line

    explicit Monohilo(std::string fich);

    // Called by the accept loop while the worker is idle, then go().
    void setSocket(Fd connection);
    bool stillAlive() const;
    void go();
    // Called by the relay.
    bool tieneCambios() const;
    Figura leerCambios();
    // `tomada`: when the relay took the figure, so that mail whose wake-up
    // comes late is still handed over at the pause it was meant for.
    void mandarCambios(Figura figura, Reloj::time_point tomada = Reloj::now());

    // Counts the figures stored by all workers, so that the relay can sleep
    // while nobody sends anything.
    static std::uint32_t novedades();
    static void esperarNovedades(std::uint32_t vistas);

protected:
    void run() override;

private:
    LineReader::Result leerPeticion(std::string& linea);
    void mandarFigura(const std::string& figura);
    void mandarTodo();
    std::uint64_t guardarFigura(const std::string& figura);

    void atender();
    void recibirFiguras();
    void recibirFigura(std::string linea);
    bool esperar(Reloj::time_point& plazo, bool& alerta);
    bool esperarEntrada(std::optional<Reloj::duration> limite);
    void entregarCorreo();
    void vaciarCorreo();
    void liberar();

    const std::string fich;
    Fd sock;
    LineReader entrada;
    LineWriter salida;
    Fd fichIn;
    Fd fichOut;
    static constexpr int timeout = 500;  // ms a session read waits before looking at the mailbox
    // 32 bits rather than bool, so that waiting on it is a futex of its own.
    std::atomic<std::uint32_t> life{0};
    std::atomic<bool> cambios{false};
    std::atomic<bool> cambiosOtrosHilos{false};
    Figura stringCambios;
    Figura stringOtrosHilos;
    mutable std::mutex lock;  // pairs each text with its flag
    // Waiting for input or mail with no time limit: mail wakes it with a signal.
    std::atomic<bool> dormido{false};
    Reloj::time_point llegadaCorreo;  // when the mail now waiting was taken by the relay; under `lock`
    std::uint64_t ordenReplay = 0;  // appends the last replay held
    sigset_t mascaraEspera{};  // this thread's signal mask with the mail signal let through
};
