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

#include "process/Consola.h"
#include "common/IOError.h"

namespace {

// A burst of a thousand clients connecting at once waits in the queue
// instead of having its SYNs dropped and retransmitted a second later. The
// kernel caps it at net.core.somaxconn.
constexpr int backlog = 4096;
// Connections taken one after another without looking at the stop.
constexpr int seguidasSinMirar = 64;
constexpr auto entreInformes = std::chrono::seconds(1);
// After a failure: at most a hundred a second, whatever keeps failing.
constexpr auto descanso = std::chrono::milliseconds(10);

void activar(int fd, int nivel, int opcion, int valor) {
    if (::setsockopt(fd, nivel, opcion, &valor, sizeof valor) != 0) throw ioError("setsockopt");
}

template <typename Direccion>
void enlazar(const Fd& escucha, const Direccion& direccion) {
    if (::bind(escucha.get(), reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) != 0)
        throw ioError("bind");
    if (::listen(escucha.get(), backlog) != 0) throw ioError("listen");
}

// All local addresses: one IPv6 socket that takes IPv4 clients as mapped
// addresses, or plain IPv4 where the host has no IPv6.
Fd abrirEscucha(std::int32_t puerto) {
    if (puerto < 0 || puerto > 65535) throw std::out_of_range("port out of range: " + std::to_string(puerto));
    const auto numero = htons(static_cast<std::uint16_t>(puerto));
    Fd escucha(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const bool v6 = escucha.valid();
    if (!v6) {
        if (errno != EAFNOSUPPORT) throw ioError("socket");
        escucha = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!escucha.valid()) throw ioError("socket");
    }
    // A restart is not kept waiting by the connections of the last run.
    activar(escucha.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (v6) {
        activar(escucha.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
        sockaddr_in6 direccion{};
        direccion.sin6_family = AF_INET6;
        direccion.sin6_addr = in6addr_any;
        direccion.sin6_port = numero;
        enlazar(escucha, direccion);
    } else {
        sockaddr_in direccion{};
        direccion.sin_family = AF_INET;
        direccion.sin_addr.s_addr = htonl(INADDR_ANY);
        direccion.sin_port = numero;
        enlazar(escucha, direccion);
    }
    return escucha;
}

Fd abrirRepuesto() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

int limiteDescriptores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur > 1 << 30) return 1 << 30;
    return static_cast<int>(limite.rlim_cur);
}

bool faltanDescriptores(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

Escucha::Escucha(std::int32_t puerto, Parada& parada)
    : parada(parada), escucha(abrirEscucha(puerto)), repuesto(abrirRepuesto()), limite(limiteDescriptores()) {}

// While connections are queued they are taken one after another, without
// a wait before each; the stop and the reports are looked at every
// `seguidasSinMirar` of them and whenever the queue is empty.
std::optional<Fd> Escucha::esperarPeticion() {
    for (;;) {
        if (seguidas == 0 || seguidas >= seguidasSinMirar) {
            seguidas = 0;
            switch (esperar()) {
            case Suceso::parada:
                return std::nullopt;
            case Suceso::plazo:
                informar();
                continue;
            case Suceso::peticion:
                break;
            }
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
Escucha::Suceso Escucha::esperar() {
    if (parada.aviso().yaVista()) return Suceso::parada;
    const auto ahora = Reloj::now();
    const bool descansando = ahora < finDeDescanso;
    std::optional<Reloj::time_point> hasta;
    if (descansando) hasta = finDeDescanso;
    if (fallosSinInformar > 0 && ultimoInforme && (!hasta || *ultimoInforme + entreInformes < *hasta))
        hasta = *ultimoInforme + entreInformes;
    const int espera = hasta ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                                   0, std::chrono::ceil<std::chrono::milliseconds>(*hasta - ahora).count()))
                             : -1;
    pollfd listos[] = {{parada.aviso().descriptor(), POLLIN, 0}, {descansando ? -1 : escucha.get(), POLLIN, 0}};
    const int n = ::poll(listos, 2, espera);
    if (n < 0 && errno != EINTR) anotarFallo(ioError("poll").what());  // and rest a moment
    if (n > 0 && listos[0].revents != 0) {
        parada.aviso().anotar();
        return Suceso::parada;
    }
    if (n > 0 && listos[1].revents != 0) return Suceso::peticion;
    return Suceso::plazo;
}

void Escucha::anotarFallo(std::string descripcion) {
    finDeDescanso = Reloj::now() + descanso;
    ultimoFallo = std::move(descripcion);
    ++fallosSinInformar;
    informar();
}

void Escucha::informar() {
    if (fallosSinInformar == 0 || (ultimoInforme && Reloj::now() < *ultimoInforme + entreInformes)) return;
    std::string informe = "Error con la peticion.\r\n" + ultimoFallo;
    if (fallosSinInformar > 1) informe += " (" + std::to_string(fallosSinInformar) + " failures since the last report)";
    ultimoInforme = Reloj::now();
    fallosSinInformar = 0;
    // A stop seen here is kept by the stop itself: the next wait returns it.
    if (consolaAtenta(informe, parada.aviso())) consolaAtenta("Esperando peticion...", parada.aviso());
}

Fd Escucha::aceptar() {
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
