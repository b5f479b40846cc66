#include "Puente.h"

#include "Consola.h"
#include "Peticion.h"

namespace {

// A failed accept (out of descriptors, say) is tried again this much later,
// so that what keeps failing costs at most ten reports a second.
constexpr auto descansoTrasError = std::chrono::milliseconds(100);
constexpr auto esperaDeAviso = std::chrono::milliseconds(200);

}  // namespace

std::string textoDe(const tcp::endpoint& extremo) {
    asio::ip::address direccion = extremo.address();
    if (direccion.is_v6() && direccion.to_v6().is_v4_mapped())
        direccion = asio::ip::make_address_v4(asio::ip::v4_mapped, direccion.to_v6());
    const std::string host = direccion.is_v6() ? "[" + direccion.to_string() + "]" : direccion.to_string();
    return host + ":" + std::to_string(extremo.port());
}

Puente::Puente(asio::io_context& io, const Configuracion& config)
    : config(config), io(io), escucha(io), descanso(io), limite(io), avisos(io) {}

// All local addresses: one IPv6 socket that takes IPv4 clients as mapped
// addresses, or plain IPv4 where the host has no IPv6, as the server does.
std::uint16_t Puente::escuchar() {
    boost::system::error_code sinIpv6;
    escucha.open(tcp::v6(), sinIpv6);
    if (!sinIpv6) {
        escucha.set_option(asio::ip::v6_only(false));
    } else {
        escucha.open(tcp::v4());
    }
    escucha.set_option(tcp::acceptor::reuse_address(true));
    const tcp::endpoint todas(sinIpv6 ? tcp::v4() : tcp::v6(), config.puertoHttp);
    escucha.bind(todas);
    escucha.listen(asio::socket_base::max_listen_connections);
    return escucha.local_endpoint().port();
}

void Puente::aceptar() {
    escucha.async_accept(
        [this](const boost::system::error_code& error, tcp::socket socket) { aceptado(error, std::move(socket)); });
}

void Puente::aceptado(const boost::system::error_code& error, tcp::socket socket) {
    if (parando) return;
    if (error) {
        consola("Error con la peticion.\r\n" + descripcion("accept", error.message()));
        descanso.expires_after(descansoTrasError);
        descanso.async_wait([this](const boost::system::error_code& cancelado) {
            if (!cancelado) aceptar();
        });
        return;
    }
    std::make_shared<Peticion>(*this, std::move(socket))->empezar();
    aceptar();
}

std::uint64_t Puente::alta(std::weak_ptr<Conexion> conexion) {
    conexiones.emplace(++ultimaConexion, std::move(conexion));
    return ultimaConexion;
}

void Puente::baja(std::uint64_t id) {
    conexiones.erase(id);
    if (parando && conexiones.empty()) limite.cancel();
}

void Puente::paginaAbierta(std::uint64_t id) {
    paginas.insert(id);
    cambioDePaginas();
}

void Puente::paginaCerrada(std::uint64_t id) {
    if (paginas.erase(id) == 1) cambioDePaginas();
}

// Changes within a moment are told once, so that a thousand pages that
// open together cost each page a few notices, not a thousand.
void Puente::cambioDePaginas() {
    if (parando || avisoPendiente) return;
    avisoPendiente = true;
    avisos.expires_after(esperaDeAviso);
    avisos.async_wait([this](const boost::system::error_code& cancelado) {
        avisoPendiente = false;
        if (!cancelado && !parando) avisarPaginas();
    });
}

// Each page is told of a change once its earlier notice has gone; a page
// that closes meanwhile is left out, so the ids are taken first.
void Puente::avisarPaginas() const {
    const std::vector<std::uint64_t> ids(paginas.begin(), paginas.end());
    for (const std::uint64_t id : ids)
        if (const auto it = conexiones.find(id); it != conexiones.end())
            if (const auto pagina = it->second.lock()) pagina->avisarPaginas(ids.size());
}

// Closing may end a connection at once, and take it off the list: the
// live ones are taken first.
std::vector<std::shared_ptr<Conexion>> Puente::vivas() const {
    std::vector<std::shared_ptr<Conexion>> todas;
    for (const auto& [id, conexion] : conexiones)
        if (auto viva = conexion.lock()) todas.push_back(std::move(viva));
    return todas;
}

void Puente::parar(std::chrono::milliseconds espera) {
    if (parando) return;
    parando = true;
    boost::system::error_code ignorado;
    escucha.close(ignorado);
    descanso.cancel();
    avisos.cancel();
    for (const auto& viva : vivas()) viva->cerrar();
    if (conexiones.empty()) return;
    // A browser that does not take its close frame does not hold the stop.
    limite.expires_after(espera);
    limite.async_wait([this](const boost::system::error_code& cancelado) {
        if (cancelado) return;
        for (const auto& viva : vivas()) viva->abortar();
    });
}
