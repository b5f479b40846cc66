// The listening socket, and how its connections are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Fd.h"
#include "common/Clock.h"
#include "process/Activacion.h"
#include "process/Inactividad.h"

// Listens on all local addresses. Each connection it hands out has TCP
// keepalive on, and descriptors are kept back for the sessions: a
// connection that would take one of the last `reserva` descriptors is
// closed at once instead, and one spare descriptor lets the loop take and
// close a waiting connection even when the process has none left.
class Escucha {
public:
    static constexpr int reserva = 64;

    // The socket systemd passed, when it passed one (the port is then only
    // the console's); otherwise one of its own on `puerto`. Each connection
    // is counted as a session in `inactividad` from before it is taken.
    // Throws std::out_of_range for a port outside 0-65535, IOError when
    // the socket cannot be opened or the one passed cannot be used.
    Escucha(std::int32_t puerto, Activacion& activacion, Inactividad& inactividad);

    // Waits for the next connection and takes it. Failures to take a
    // connection are reported here, at most once a second, each report
    // followed by the loop's waiting line again; after each one the socket
    // rests a moment.
    Fd esperarPeticion();

private:
    // True when a connection waits, false when a report is due or the rest
    // after a failure is over.
    bool esperar();
    // The next waiting connection, counted as a session, or an empty Fd
    // when none is waiting (any more). Throws IOError when it could not be
    // taken for a session; after a shortage of descriptors the connection
    // that waited has been closed.
    Fd aceptar();
    Fd tomar();  // the same, uncounted
    void cerrarSobrante();
    void anotarFallo(std::string descripcion);
    void informar();

    const Fd escucha;
    Inactividad& inactividad;
    Fd repuesto;  // the spare descriptor, on /dev/null
    int limite;   // descriptors the process may hold
    // Failure reports: only the accept loop's thread.
    std::optional<Clock::time_point> ultimoInforme;
    Clock::time_point finDeDescanso;
    std::string ultimoFallo;
    int fallosSinInformar = 0;
    int seguidas = 0;  // connections taken since the last wait
};

// A dead peer frees its session within about two minutes: probes after
// 60 s of silence, every 10 s, six of them.
void activarKeepalive(int conexion) noexcept;
