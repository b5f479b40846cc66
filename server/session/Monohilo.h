// One worker of the pool: serves one client connection at a time, for
// connection after connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/Figura.h"
#include "board/Orden.h"
#include "board/Pizarra.h"
#include "common/Chunk.h"
#include "common/Fd.h"
#include "common/Thread.h"
#include "common/LineReader.h"
#include "common/LineWriter.h"
#include "common/Protocolo.h"
#include "common/Clock.h"
#include "process/Inactividad.h"
#include "process/Parada.h"
#include "relay/Sala.h"

class Monohilo : public Thread {
public:
    using FiguraGuardada = ::FiguraGuardada;
    using Figura = ::Figura;

    static constexpr std::size_t maxFigura = lineaMaxima;  // bytes of one client line
    static constexpr std::size_t maxLote = chunkSize;      // a batch takes no more lines past this size

    // Every worker of the pool shares the board, the stop, the relay's room
    // and the count of sessions, which each session's end lowers. Throws
    // std::runtime_error when the system refuses the mailbox.
    Monohilo(Pizarra& pizarra, Parada& parada, Sala& sala, Inactividad& inactividad);

    // Called by the accept loop while the worker is idle, then go(): the
    // session is busy from then on, and is given what is posted after it.
    void setSocket(Fd connection);
    bool stillAlive() const;
    void go();
    // Whether the room holds a figure of this session's client, and the
    // newest one, until the session ends.
    bool tieneCambios() const { return leerCambios() != nullptr; }
    Figura leerCambios() const { return Sala::leerCambios(puesto); }
    const Sala::Puesto& ranura() const { return puesto; }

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
    void mandarCambios(std::string texto, Orden orden);
    static std::string figuraDelLote(std::string_view lineas, std::uint64_t cual);
    static std::string ultimaFigura(Lote lote);
    void esperar();
    bool esperarEntrada(Clock::time_point hasta);
    void esperarEntradaOCorreo();
    bool entregarCorreo();
    void liberar();

    // Only the worker's own thread touches the connection, its reader and
    // writer and the replay's reader, but for setSocket, which the accept
    // loop calls while the worker is idle: go() publishes them.
    Pizarra& pizarra;  // shared by all workers
    Fd sock;
    LineReader entrada;
    LineWriter salida;
    std::unique_ptr<Pizarra::Lectura> fichIn;  // only during a replay
    static constexpr int timeout = 500;        // ms of client silence before the posts are looked at
    static constexpr std::chrono::milliseconds periodoPausa{timeout};
    // Written by the accept loop (go) and the worker (end of a session),
    // read by both and by the watch of a full house. 32 bits rather than
    // bool, so that waiting on it is a futex of its own.
    std::atomic<std::uint32_t> life{0};
    Sala& sala;
    // Its mailbox and pause: lowered by the worker and by go(), raised by
    // the relay's thread, which also reads the pause.
    Sala::Puesto puesto{periodoPausa};
    bool atento = false;   // looks for news at its next pause end unwoken; only the worker
    Orden ordenReplay;     // the newest figure the last replay held; only the worker
    Orden ordenEntregado;  // the newest figure sent to this client; only the worker
    Parada& parada;        // waits for the batches being printed and stored
    // Told of the end of each session.
    Inactividad& inactividad;
};
