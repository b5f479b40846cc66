#include "process/Escucha.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "common/IOError.h"
#include "common/Listener.h"
#include "process/Consola.h"

namespace {

// A burst of a thousand clients connecting at once waits in the queue
// instead of having its SYNs dropped and retransmitted a second later. The
// kernel caps it at net.core.somaxconn.
constexpr int backlog = 4096;
constexpr auto entreInformes = std::chrono::seconds(1);
// After a failure: at most a hundred a second, whatever keeps failing.
constexpr auto descanso = std::chrono::milliseconds(10);

// All local addresses, through the listener every program opens the same
// way, unless systemd listens for the server.
Fd abrirEscucha(std::int32_t puerto, Activacion& activacion) {
    if (activacion.pasada()) return activacion.tomar();
    if (puerto < 0 || puerto > 65535) throw std::out_of_range("port out of range: " + std::to_string(puerto));
    return listenOnAllAddresses(static_cast<std::uint16_t>(puerto), backlog);
}

Fd abrirRepuesto() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

int limiteDescriptores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur > 1 << 30) return 1 << 30;
    return static_cast<int>(limite.rlim_cur);
}

bool faltanDescriptores(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

Escucha::Escucha(std::int32_t puerto, Activacion& activacion, Inactividad& inactividad)
    : escucha(abrirEscucha(puerto, activacion)),
      inactividad(inactividad),
      repuesto(abrirRepuesto()),
      limite(limiteDescriptores()) {}

// While connections are queued they are taken one after another, without
// a wait before each; the loop waits again once the queue is empty.
Fd Escucha::esperarPeticion() {
    for (;;) {
        if (seguidas == 0 && !esperar()) {
            informar();
            continue;
        }
        try {
            Fd conexion = aceptar();
            informar();  // a report due is not put off by a stream of connections
            if (conexion.valid()) {
                ++seguidas;
                return conexion;
            }
            seguidas = 0;  // the queue is empty
        } catch (const IOError& error) {
            seguidas = 0;
            anotarFallo(error.what());
        }
    }
}

// The listening socket is left alone while it rests after a failure; a
// report that is due wakes the loop.
bool Escucha::esperar() {
    const auto ahora = Clock::now();
    const bool descansando = ahora < finDeDescanso;
    std::optional<Clock::time_point> hasta;
    if (descansando) hasta = finDeDescanso;
    if (fallosSinInformar > 0 && ultimoInforme && (!hasta || *ultimoInforme + entreInformes < *hasta))
        hasta = *ultimoInforme + entreInformes;
    const int espera = hasta ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                                   0, std::chrono::ceil<std::chrono::milliseconds>(*hasta - ahora).count()))
                             : -1;
    pollfd listo{descansando ? -1 : escucha.get(), POLLIN, 0};
    const int n = ::poll(&listo, 1, espera);
    if (n < 0 && errno != EINTR) anotarFallo(ioError("poll").what());  // and rest a moment
    return n > 0 && listo.revents != 0;
}

void Escucha::anotarFallo(std::string descripcion) {
    finDeDescanso = Clock::now() + descanso;
    ultimoFallo = std::move(descripcion);
    ++fallosSinInformar;
    informar();
}

void Escucha::informar() {
    if (fallosSinInformar == 0 || (ultimoInforme && Clock::now() < *ultimoInforme + entreInformes)) return;
    std::string informe = "Error con la peticion.\r\n" + ultimoFallo;
    if (fallosSinInformar > 1) informe += " (" + std::to_string(fallosSinInformar) + " failures since the last report)";
    ultimoInforme = Clock::now();
    fallosSinInformar = 0;
    consola(informe);
    consola("Esperando peticion...");
}

// A connection taken is a session counted; the pool ends its count.
Fd Escucha::aceptar() {
    inactividad.entrar();
    try {
        Fd conexion = tomar();
        if (!conexion.valid()) inactividad.salir();
        return conexion;
    } catch (...) {
        inactividad.salir();
        throw;
    }
}

Fd Escucha::tomar() {
    if (!repuesto.valid()) repuesto = abrirRepuesto();  // lost to a session when it was last lent
    Fd conexion(::accept4(escucha.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conexion.valid()) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return conexion;  // gone meanwhile
        if (faltanDescriptores(error)) cerrarSobrante();
        errno = error;
        throw ioError("accept");
    }
    // The lowest free descriptor is the one given: this one being among
    // the last means fewer than `reserva` are left for the sessions.
    if (conexion.get() >= limite - reserva) {
        errno = EMFILE;
        throw ioError("accept");
    }
    activarKeepalive(conexion.get());
    return conexion;
}

// Out of descriptors, the waiting connection would make every later
// accept fail at once: the spare one makes room to take it and close it.
void Escucha::cerrarSobrante() {
    repuesto.reset();
    Fd(::accept4(escucha.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();  // closed before the spare is taken back
    repuesto = abrirRepuesto();
}

// Best effort: a connection without keepalive is still served.
void activarKeepalive(int conexion) noexcept {
    const auto poner = [conexion](int nivel, int opcion, int valor) {
        ::setsockopt(conexion, nivel, opcion, &valor, sizeof valor);
    };
    poner(SOL_SOCKET, SO_KEEPALIVE, 1);
    poner(IPPROTO_TCP, TCP_KEEPIDLE, 60);
    poner(IPPROTO_TCP, TCP_KEEPINTVL, 10);
    poner(IPPROTO_TCP, TCP_KEEPCNT, 6);
}
