// The pool `hilos`: the workers, made once at start-up, and the hand-over
// of each connection to the first idle one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "board/Pizarra.h"
#include "common/Fd.h"
#include "process/Inactividad.h"
#include "process/Ocupacion.h"
#include "process/Parada.h"
#include "relay/Sala.h"
#include "session/Monohilo.h"

class Pool {
public:
    static constexpr std::int32_t NUM_ESCLAVOS = 1000;
    // Each worker keeps its mailbox's descriptor; each session adds its
    // connection and, while it reads or appends to the board, one more.
    static constexpr std::int64_t descriptoresNecesarios = 3 * NUM_ESCLAVOS + 100;
    // Throws std::runtime_error when the descriptor limit cannot hold the
    // workers' mailboxes and a few sessions.
    Pool(Pizarra& pizarra, Parada& parada, Sala& sala, Inactividad& inactividad);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Makes the workers in index order, each thread started right after its
    // worker is made. Throws std::runtime_error when the system refuses a
    // thread or a mailbox: the workers already started go on running.
    // Once they all run, the console is told when every one is busy.
    void arrancar();

    // The first idle worker takes the connection, a session counted in
    // `inactividad` until it ends and its address noted in `ocupacion`;
    // with all of them busy it is closed without a byte, counted as refused,
    // and its session count ends here.
    void repartir(Fd conexion) const;

private:
    Pizarra& pizarra;
    Parada& parada;
    Sala& sala;
    Inactividad& inactividad;
    std::vector<std::unique_ptr<Monohilo>> hilos;  // filled by arrancar before ocupacion starts, then fixed
    mutable Ocupacion ocupacion;
};
