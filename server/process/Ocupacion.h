// Who holds the sessions, and the console line that says so while every
// worker is busy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Thread.h"
#include "common/Locks.h"

// The address each worker's session came from, noted at hand-over and read
// only for the workers that still hold one, so a session's end needs no
// note of its own. Once an interval, while every worker is busy or when
// connections were refused for want of one, its thread says so on the
// console with the addresses holding the most sessions.
class Ocupacion : public Thread {
public:
    static constexpr auto intervalo = std::chrono::seconds(10);
    static constexpr std::size_t mostradas = 5;  // addresses a line names at most

    // `ocupado(i)` tells whether worker `i` of `puestos` holds a session.
    Ocupacion(std::size_t puestos, std::function<bool(std::size_t)> ocupado);

    // Worker `puesto` is given a connection from `direccion`.
    void tomar(std::size_t puesto, std::string direccion) EXCLUDES(mutex);
    // A connection was closed since no worker was idle.
    void rechazar() noexcept;

    // The line for the interval just ended, or nothing when no worker was
    // missed in it; the count of refusals starts again.
    std::optional<std::string> informe() EXCLUDES(mutex);

protected:
    void run() override;

private:
    const std::function<bool(std::size_t)> ocupado;
    Mutex mutex;
    std::vector<std::string> direcciones GUARDED_BY(mutex);  // by worker: the accept loop writes, this thread reads
    std::atomic<std::int64_t> rechazadas{0};                 // the accept loop raises it, this thread takes it
};

// The peer's address as text, an IPv4-mapped one as plain IPv4; "?" when
// the connection has none any more.
std::string direccionDe(int conexion);
