// One worker of the pool: serves one client connection at a time, for
// connection after connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Bloque.h"
#include "session/Buzon.h"
#include "common/Fd.h"
#include "board/Figura.h"
#include "session/Hilo.h"
#include "common/LineReader.h"
#include "common/LineWriter.h"
#include "common/Locks.h"
#include "relay/Novedades.h"
#include "board/Orden.h"
#include "process/Parada.h"
#include "session/Pausa.h"
#include "board/Pizarra.h"
#include "common/Reloj.h"

class Monohilo : public Hilo {
public:
    using FiguraGuardada = ::FiguraGuardada;
    using Figura = ::Figura;

    static constexpr std::size_t maxFigura = std::size_t{1024} * 1024;  // bytes of one client line
    static constexpr std::size_t maxLote = bloque;                      // a batch takes no more lines past this size

    // Every worker of the pool shares the board, the stop and the relay's
    // wake-up. Throws std::runtime_error when the system refuses the
    // mailbox.
    Monohilo(Pizarra& pizarra, Parada& parada, Novedades& novedades);

    // Called by the accept loop while the worker is idle, then go().
    void setSocket(Fd connection);
    bool stillAlive() const;
    void go();
    // Called by the relay.
    bool tieneCambios() const;
    Figura leerCambios();
    void mandarCambios(Figura figura, Reloj::time_point tomada = Reloj::now());
    // When the client would receive a figure the relay takes at `tomada`:
    // the end of its pause then, the far future outside the figure loop.
    Reloj::time_point entregaTras(Reloj::time_point tomada) const { return pausa.finTras(tomada); }

protected:
    void run() override;

private:
    // Figures received together, as the console and the board take them.
    struct Lote {
        std::string lineas;   // each figure and its LF
        std::string consola;  // each as the console shows it, LF between
        std::uint64_t cuantas = 0;
        std::size_t ultima = 0;  // where the newest starts in `lineas`
    };

    LineReader::Result leerPeticion(std::string& linea);
    void mandarFigura(const std::string& figura);
    void mandarTodo();
    Orden guardarFigura(const Lote& lote);

    void atender();
    void recibirFiguras();
    Lote leerLote(std::string primera);
    void recibirLote(Lote lote);
    void ofrecer(std::string texto, Orden orden);
    static std::string figuraDelLote(std::string_view lineas, std::uint64_t cual);
    static std::string ultimaFigura(Lote lote);
    void esperar();
    bool esperarEntrada(Reloj::time_point hasta);
    void esperarEntradaOCorreo();
    void entregarCorreo();
    void liberar();

    // Only the worker's own thread touches the connection, its reader and
    // writer and the replay's reader, but for setSocket, which the accept
    // loop calls while the worker is idle: go() publishes them.
    Pizarra& pizarra;  // shared by all workers
    Fd sock;
    LineReader entrada;
    LineWriter salida;
    std::unique_ptr<Pizarra::Lectura> fichIn;  // only during a replay
    static constexpr int timeout = 500;        // ms of client silence before the mailbox is looked at
    static constexpr std::chrono::milliseconds periodoPausa{timeout};
    // Written by the accept loop (go) and the worker (end of a session),
    // read by all three threads. 32 bits rather than bool, so that waiting
    // on it is a futex of its own.
    std::atomic<std::uint32_t> life{0};
    // Raised by the worker, cleared by the relay (leerCambios), which
    // wakes a worker that waits for it to end a session.
    std::atomic<bool> cambios{false};
    mutable Mutex lock;  // pairs stringCambios with cambios
    Figura stringCambios GUARDED_BY(lock);
    // Filled by the relay, emptied by the worker and by go().
    Buzon buzon;
    Pausa pausa{periodoPausa};  // restarted by the worker, read by the relay
    Orden ordenReplay;          // the newest figure the last replay held; only the worker
    Orden ordenEntregado;       // the newest figure sent to this client; only the worker
    Parada& parada;             // waits for the batches being printed and stored
    Novedades& novedades;       // rung when a figure is offered to the relay
};
