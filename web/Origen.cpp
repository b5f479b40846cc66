/*
 * Parses origins and Host headers and decides by them which pages and which host names are taken.
 * leerHostPuerto serves both: leerOrigen strips the scheme before calling it, and
 * PoliticaDeHost::admitido hands it the header whole. It lower-cases the host, so later
 * comparisons are exact string matches, and the lists must hold the same form: origins as
 * normalizarOrigen gives them, host names as admitir stores them. Text that does not parse is
 * refused, unless the policy admits any origin.
 */
#include "Origen.h"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "Direccion.h"

namespace web {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string minusculas(std::string_view texto) {
    std::string bajo(texto);
    std::transform(bajo.begin(), bajo.end(), bajo.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return bajo;
}

struct HostPuerto {
    std::string host;  // lower case, an IPv6 address still in brackets
    std::optional<std::uint16_t> puerto;
};

// host[:port] as Host headers and origins write it; nothing when malformed.
std::optional<HostPuerto> leerHostPuerto(std::string_view texto) {
    if (texto.empty()) return std::nullopt;
    std::string_view host = texto, puerto;
    // The colons inside brackets belong to the address: [::1]:8080 gives host [::1] and port 8080.
    // Without brackets the first colon ends the host, so ::1 has an empty host and fails below.
    if (texto.front() == '[') {
        const auto cierre = texto.find(']');
        if (cierre == std::string_view::npos) return std::nullopt;
        host = texto.substr(0, cierre + 1);
        const std::string_view resto = texto.substr(cierre + 1);
        if (!resto.empty()) {
            if (resto.front() != ':') return std::nullopt;
            puerto = resto.substr(1);
        }
    } else if (const auto dosPuntos = texto.find(':'); dosPuntos != std::string_view::npos) {
        host = texto.substr(0, dosPuntos);
        puerto = texto.substr(dosPuntos + 1);
    }
    const bool hostBueno = host.size() > 0 && std::all_of(host.begin(), host.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
                           });
    if (!hostBueno) return std::nullopt;
    HostPuerto leido{minusculas(host), std::nullopt};
    // A colon after the host sends even an empty port to leerPuerto, so that "host:" is not taken
    // for a host that names no port.
    if (texto.find(':', host.size()) != std::string_view::npos || !puerto.empty()) {
        leido.puerto = leerPuerto(puerto, false);
        if (!leido.puerto) return std::nullopt;
    }
    return leido;
}

struct Origen {
    std::string esquema;
    HostPuerto donde;
    std::uint16_t puertoEfectivo() const { return donde.puerto.value_or(esquema == "https" ? 443 : 80); }
};

std::optional<Origen> leerOrigen(std::string_view texto) {
    const auto separador = texto.find("://");
    if (separador == std::string_view::npos) return std::nullopt;
    const std::string esquema = minusculas(texto.substr(0, separador));
    if (esquema != "http" && esquema != "https") return std::nullopt;
    std::string_view resto = texto.substr(separador + 3);
    if (resto.ends_with('/')) resto.remove_suffix(1);
    auto donde = leerHostPuerto(resto);  // a path, a query or user info makes it fail
    if (!donde) return std::nullopt;
    return Origen{esquema, *donde};
}

}  // namespace

std::string normalizarOrigen(std::string_view texto) {
    const auto origen = leerOrigen(texto);
    if (!origen) return {};
    std::string normal = origen->esquema + "://" + origen->donde.host;
    const std::uint16_t porDefecto = origen->esquema == "https" ? 443 : 80;
    if (origen->puertoEfectivo() != porDefecto) normal.append(":").append(std::to_string(origen->puertoEfectivo()));
    return normal;
}

std::string PoliticaDeOrigen::texto() const {
    if (cualquiera) return "cualquiera";
    std::string lista = "el de la pagina";
    for (const auto& admitido : admitidos) lista += ", " + admitido;
    return lista;
}

// The order matters: a policy of any origin passes even a missing Origin header, which otherwise
// fails to parse, as does the text null. An origin on the list passes whatever its scheme and the
// Host.
bool origenAdmitido(std::string_view texto, std::string_view host, const PoliticaDeOrigen& politica, bool porProxy) {
    if (politica.cualquiera) return true;
    const auto origen = leerOrigen(texto);
    if (!origen) return false;
    const std::string normal = normalizarOrigen(texto);
    if (std::find(politica.admitidos.begin(), politica.admitidos.end(), normal) != politica.admitidos.end())
        return true;
    if (origen->esquema == "https" && !porProxy) return false;  // the bridge itself speaks no TLS
    const auto pedido = leerHostPuerto(host);
    if (!pedido) return false;
    return origen->donde.host == pedido->host &&
           origen->puertoEfectivo() == pedido->puerto.value_or(origen->esquema == "https" ? 443 : 80);
}

namespace {

std::string sinPuntoFinal(std::string nombre) {
    if (nombre.ends_with('.')) nombre.pop_back();
    return nombre;
}

// An IPv6 address counts only in brackets, the form leerHostPuerto leaves it in; anything else
// must be IPv4.
bool esDireccionIp(std::string_view host) {
    boost::system::error_code error;
    if (host.starts_with('[') && host.ends_with(']')) {
        boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
        return !error;
    }
    boost::asio::ip::make_address_v4(std::string(host), error);
    return !error;
}

}  // namespace

bool nombreDeHostValido(std::string_view nombre) {
    return !nombre.empty() && nombre.size() <= 253 && std::all_of(nombre.begin(), nombre.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// Stores the name in the form admitido looks up, so Localhost. and localhost are one entry; empty
// names and duplicates are ignored.
void PoliticaDeHost::admitir(std::string_view nombre) {
    std::string normal = sinPuntoFinal(minusculas(nombre));
    if (normal.empty() || std::find(nombres.begin(), nombres.end(), normal) != nombres.end()) return;
    nombres.push_back(std::move(normal));
}

bool PoliticaDeHost::admitido(std::string_view host) const {
    const auto pedido = leerHostPuerto(host);
    if (!pedido) return false;
    if (esDireccionIp(pedido->host)) return true;
    // The port must parse but is not compared: a listed name is taken with any valid port.
    return std::find(nombres.begin(), nombres.end(), sinPuntoFinal(pedido->host)) != nombres.end();
}

std::string PoliticaDeHost::texto() const {
    std::string lista = "las direcciones IP";
    for (const auto& nombre : nombres) lista += ", " + nombre;
    return lista;
}

}  // namespace web
