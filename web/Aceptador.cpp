#include "Aceptador.h"

#include <array>

#include <fcntl.h>
#include <sys/socket.h>

#include "Consola.h"
#include "Peticion.h"
#include "Red.h"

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

// All local addresses: one IPv6 socket that takes IPv4 clients as mapped
// addresses, or plain IPv4 where the host has no IPv6, as the server does.
std::uint16_t Aceptador::escuchar() {
    boost::system::error_code sinIpv6;
    escucha.open(tcp::v6(), sinIpv6);
    if (!sinIpv6) {
        escucha.set_option(asio::ip::v6_only(false));
    } else {
        escucha.open(tcp::v4());
    }
    escucha.set_option(tcp::acceptor::reuse_address(true));
    const tcp::endpoint todas(sinIpv6 ? tcp::v4() : tcp::v6(), entorno.config.puertoHttp);
    escucha.bind(todas);
    escucha.listen(asio::socket_base::max_listen_connections);
    return escucha.local_endpoint().port();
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
    if (entorno.registro.vivas() >= limites.conexiones) {
        entorno.rechazar(Rechazo::conexionesEnTotal, clave,
                         "Conexion rechazada desde " + clave + ": la pasarela esta llena");
        return rechazarYa(socket, 503, "Service Unavailable");
    }
    // A proxy the operator named brings many clients over its connections:
    // they are counted as pages, by the address it forwards.
    std::optional<Plaza> plaza;
    if (!entorno.config.proxies.contienen(direccion)) {
        plaza = entorno.registro.plazaDeConexion(clave, limites.conexionesPorDireccion);
        if (!plaza) {
            entorno.rechazar(Rechazo::conexionesPorDireccion, clave,
                             "Conexion rechazada desde " + clave + ": demasiadas conexiones desde esa direccion");
            return rechazarYa(socket, 429, "Too Many Requests");
        }
    }
    std::make_shared<Peticion>(entorno, std::move(socket), direccion, std::move(plaza))->empezar();
}
