#include "Aceptador.h"

#include <array>

#include <fcntl.h>
#include <sys/socket.h>

#include "Consola.h"
#include "Peticion.h"
#include "Red.h"
#include "common/IOError.h"
#include "common/Listener.h"

namespace web {

namespace {

// A failed accept (out of descriptors, say) is tried again this much later,
// so that what keeps failing costs at most ten reports a second.
constexpr auto descansoTrasError = std::chrono::milliseconds(100);
// How long a refused client is asked to wait.
constexpr std::string_view reintento = "5";

Fd abrirRepuesto() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool faltanDescriptores(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors || error.value() == ENFILE;
}

}  // namespace

void rechazarYa(tcp::socket& socket, unsigned estado, std::string_view razon) {
    boost::system::error_code ignorado;
    socket.non_blocking(true, ignorado);
    std::array<char, std::size_t{16} * 1024> descarte{};
    socket.read_some(asio::buffer(descarte), ignorado);
    const std::string cuerpo = std::string(razon) + "\n";
    const std::string respuesta =
        "HTTP/1.1 " + std::to_string(estado) + " " + std::string(razon) + "\r\nRetry-After: " + std::string(reintento) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(cuerpo.size()) +
        "\r\nConnection: close\r\n\r\n" + cuerpo;
    socket.write_some(asio::buffer(respuesta), ignorado);
    socket.shutdown(tcp::socket::shutdown_both, ignorado);
    socket.close(ignorado);
}

Aceptador::Aceptador(Entorno& entorno)
    : entorno(entorno), escucha(entorno.io), descanso(entorno.io), repuesto(abrirRepuesto()) {}

// The same listener as the server's, handed to asio, which takes its
// family from the socket's own address.
std::uint16_t Aceptador::escuchar() {
    Fd propia = listenOnAllAddresses(entorno.config.puertoHttp, SOMAXCONN);
    const std::uint16_t puerto = portOf(propia);
    sockaddr_storage direccion{};
    socklen_t largo = sizeof direccion;
    ::getsockname(propia.get(), reinterpret_cast<sockaddr*>(&direccion), &largo);
    boost::system::error_code error;
    escucha.assign(direccion.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), propia.get(), error);
    if (error) throw ioError("listen", error.message());
    propia.release();  // the acceptor's from now on
    return puerto;
}

void Aceptador::aceptar() {
    escucha.async_accept(
        [this](const boost::system::error_code& error, tcp::socket socket) { aceptado(error, std::move(socket)); });
}

void Aceptador::parar() {
    parado = true;
    boost::system::error_code ignorado;
    escucha.close(ignorado);
    descanso.cancel();
}

void Aceptador::aceptado(const boost::system::error_code& error, tcp::socket socket) {
    if (parado) return;
    if (error) return fallido(error);
    repartir(std::move(socket));
    aceptar();
}

// Out of descriptors, the waiting connection would make every later
// accept fail at once: the spare one makes room to take it and close it.
void Aceptador::fallido(const boost::system::error_code& error) {
    if (faltanDescriptores(error)) {
        repuesto.reset();
        Fd(::accept4(escucha.native_handle(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
        repuesto = abrirRepuesto();
    }
    entorno.rechazar(Rechazo::conexionesEnTotal, "accept",
                     "Error con la peticion.\r\n" + descripcion("accept", error.message()));
    descanso.expires_after(descansoTrasError);
    descanso.async_wait([this](const boost::system::error_code& cancelado) {
        if (!cancelado) aceptar();
    });
}

void Aceptador::repartir(tcp::socket socket) {
    boost::system::error_code sinPar;
    const tcp::endpoint par = socket.remote_endpoint(sinPar);
    if (sinPar) return;  // gone already
    const ip::address direccion = sinMapear(par.address());
    const std::string clave = claveDeCliente(direccion);
    const Limites& limites = entorno.config.limites;
    if (!repuesto.valid()) repuesto = abrirRepuesto();
    const bool deProxy = entorno.config.proxies.contienen(direccion);
    // Full: the page that has drawn nothing for longest makes room, never
    // one that drew within the last minute.
    if (entorno.registro.vivas() >= limites.conexiones &&
        !entorno.registro.cerrarLaMasQuieta(std::chrono::minutes(1))) {
        entorno.rechazar(Rechazo::conexionesEnTotal, clave,
                         "Conexion rechazada desde " + clave + ": la pasarela esta llena");
        return rechazarYa(socket, 503, "Service Unavailable");
    }
    // The last tenth of the places waits for addresses that hold none yet:
    // those that hold some cannot take them all.
    if (!deProxy && entorno.registro.vivas() >= limites.conexiones - limites.conexiones / 10 &&
        entorno.registro.conexionesDe(clave) > 0) {
        entorno.rechazar(Rechazo::conexionesEnTotal, clave,
                         "Conexion rechazada desde " + clave + ": las ultimas plazas son de direcciones nuevas");
        return rechazarYa(socket, 503, "Service Unavailable");
    }
    // A proxy the operator named brings many clients over its connections:
    // they are counted as pages, by the address it forwards.
    std::optional<Plaza> plaza;
    if (!deProxy) {
        plaza = entorno.registro.plazaDeConexion(
            cuposDe(direccion, clave, limites.conexionesPorDireccion, limites.conexionesPorRed));
        if (!plaza) {
            entorno.rechazar(
                Rechazo::conexionesPorDireccion, clave,
                "Conexion rechazada desde " + clave + ": demasiadas conexiones desde esa direccion o su red");
            return rechazarYa(socket, 429, "Too Many Requests");
        }
    }
    std::make_shared<Peticion>(entorno, std::move(socket), direccion, std::move(plaza))->empezar();
}

}  // namespace web
