#include "ColaDeConsola.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace web {

namespace {

// Loops over short writes; a descriptor that is full is waited for. Nothing
// is left to report a failure to: the text is dropped.
void escribirTodo(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

std::string avisoDePerdidas(std::uint64_t perdidas) {
    return "Lineas de consola perdidas: " + std::to_string(perdidas);
}

ColaDeConsola::ColaDeConsola(int fd, std::size_t capacidad)
    : fd(fd), capacidad(capacidad), escritor([this] { escribir(); }) {}

ColaDeConsola::~ColaDeConsola() {
    {
        Guard guard(mutex);
        fin = true;
    }
    hayLineas.notify_one();
    escritor.join();
}

void ColaDeConsola::poner(std::string_view linea) {
    {
        Guard guard(mutex);
        if (pendiente.size() + linea.size() + 1 > capacidad) {
            ++perdidasSinDecir;
            ++perdidasEnTotal;
            return;
        }
        pendiente.append(linea).push_back('\n');
    }
    hayLineas.notify_one();
}

bool ColaDeConsola::vaciar(std::chrono::milliseconds limite) {
    const auto hasta = std::chrono::steady_clock::now() + limite;
    WaitGuard guard(mutex);
    while (!pendiente.empty() || escribiendo || perdidasSinDecir > 0)
        if (escritas.wait_until(guard.forWaiting(), hasta) == std::cv_status::timeout) return false;
    return true;
}

std::uint64_t ColaDeConsola::perdidas() const {
    Guard guard(mutex);
    return perdidasEnTotal;
}

// Takes everything queued in one go and writes it outside the lock; once
// the queue is empty, says what was lost while it was full.
void ColaDeConsola::escribir() {
    std::string lote;
    for (;;) {
        {
            WaitGuard guard(mutex);
            escribiendo = false;
            if (pendiente.empty() && perdidasSinDecir > 0) {
                pendiente = avisoDePerdidas(perdidasSinDecir) + "\n";
                perdidasSinDecir = 0;
            }
            if (pendiente.empty()) escritas.notify_all();
            while (pendiente.empty() && !fin) hayLineas.wait(guard.forWaiting());
            if (pendiente.empty()) return;
            lote.clear();
            lote.swap(pendiente);
            escribiendo = true;
        }
        escribirTodo(fd, lote);
        if (lote.capacity() > capacidad / 4) std::string().swap(lote);  // a burst's buffer is not kept
    }
}

}  // namespace web
