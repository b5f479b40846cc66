/*
 * Keeps the list of live connections by id, and per-key counts that Plaza objects raise when made
 * and lower when they end. The list holds weak pointers, so it keeps no connection alive. parar
 * closes what it finds there and sets a timer for the rest, which baja cancels once the list is
 * empty.
 */
#include "Registro.h"

Plaza::Plaza(std::map<std::string, std::size_t>& cuentas, std::string clave)
    : cuentas(&cuentas), clave(std::move(clave)) {
    // The parameter was moved from, so the key is read from the member.
    ++cuentas[this->clave];
}

// The source lets go of the map, so the place is given back once.
Plaza::Plaza(Plaza&& otra) noexcept : cuentas(otra.cuentas), clave(std::move(otra.clave)) { otra.cuentas = nullptr; }

Plaza& Plaza::operator=(Plaza&& otra) noexcept {
    if (this != &otra) {
        devolver();
        cuentas = otra.cuentas;
        clave = std::move(otra.clave);
        otra.cuentas = nullptr;
    }
    return *this;
}

Plaza::~Plaza() { devolver(); }

void Plaza::devolver() noexcept {
    if (cuentas == nullptr) return;
    const auto cuenta = cuentas->find(clave);
    // A count that reaches zero leaves the map, which so holds only keys with a place in use.
    if (cuenta != cuentas->end() && --cuenta->second == 0) cuentas->erase(cuenta);
    cuentas = nullptr;
}

namespace {

std::optional<Plaza> plazaEn(std::map<std::string, std::size_t>& cuentas, const std::string& clave,
                             std::size_t maximo) {
    const auto cuenta = cuentas.find(clave);
    if (cuenta != cuentas.end() && cuenta->second >= maximo) return std::nullopt;
    return Plaza(cuentas, clave);
}

}  // namespace

Registro::Registro(asio::io_context& io) : limite(io) {}

std::uint64_t Registro::alta(std::weak_ptr<Conexion> conexion) {
    conexiones.emplace(++ultimaConexion, std::move(conexion));
    return ultimaConexion;
}

void Registro::baja(std::uint64_t id) {
    conexiones.erase(id);
    if (parado && conexiones.empty()) limite.cancel();
}

std::optional<Plaza> Registro::plazaDeConexion(const std::string& clave, std::size_t maximo) {
    return plazaEn(conexionesPorClave, clave, maximo);
}

std::optional<Plaza> Registro::plazaDePagina(const std::string& clave, std::size_t maximo) {
    return plazaEn(paginasPorClave, clave, maximo);
}

// Closing may end a connection at once, and take it off the list: the
// live ones are taken first.
std::vector<std::shared_ptr<Conexion>> Registro::todas() const {
    std::vector<std::shared_ptr<Conexion>> vivas;
    for (const auto& [id, conexion] : conexiones)
        if (auto viva = conexion.lock()) vivas.push_back(std::move(viva));
    return vivas;
}

void Registro::parar(std::chrono::milliseconds espera) {
    if (parado) return;
    parado = true;
    for (const auto& viva : todas()) viva->cerrar();
    // Closing may have emptied the list already; a timer armed now would find no baja left to
    // cancel it and would run its full time.
    if (conexiones.empty()) return;
    // A browser that does not take its close frame does not hold the stop.
    limite.expires_after(espera);
    limite.async_wait([this](const boost::system::error_code& cancelado) {
        if (cancelado) return;
        for (const auto& viva : todas()) viva->abortar();
    });
}
