// A bounded queue of console lines and the thread that writes them to one
// descriptor, waiting on it so that whoever queues never does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/Locks.h"

namespace web {

class ColaDeConsola {
public:
    // Lines for `fd`, at most `capacidad` bytes of them waiting.
    ColaDeConsola(int fd, std::size_t capacidad);
    ~ColaDeConsola();  // writes what is queued, however long it takes
    ColaDeConsola(const ColaDeConsola&) = delete;
    ColaDeConsola& operator=(const ColaDeConsola&) = delete;

    // Queues `linea` and its LF, or counts it as lost when it does not fit.
    void poner(std::string_view linea) EXCLUDES(mutex);
    // True once everything queued has been written, within `limite`.
    bool vaciar(std::chrono::milliseconds limite) EXCLUDES(mutex);
    std::uint64_t perdidas() const EXCLUDES(mutex);

private:
    void escribir() EXCLUDES(mutex);

    const int fd;
    const std::size_t capacidad;
    mutable Mutex mutex;
    std::condition_variable hayLineas;        // the writer waits on it
    std::condition_variable escritas;         // vaciar() waits on it
    std::string pendiente GUARDED_BY(mutex);  // whole lines, each with its LF
    bool escribiendo GUARDED_BY(mutex) = false;
    bool fin GUARDED_BY(mutex) = false;
    std::uint64_t perdidasSinDecir GUARDED_BY(mutex) = 0;
    std::uint64_t perdidasEnTotal GUARDED_BY(mutex) = 0;
    std::thread escritor;  // last: it starts once the rest is built
};

// The line that says how many were lost: "Lineas de consola perdidas: N".
std::string avisoDePerdidas(std::uint64_t perdidas);

}  // namespace web
