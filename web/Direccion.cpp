/*
 * Reads ports and host:port addresses from text and writes an address back in the same form.
 * leerDireccion splits the text, leaves the port to leerPuerto and checks the host by its
 * characters alone; no name is looked up.
 */
#include "Direccion.h"

#include <algorithm>
#include <charconv>

namespace web {

std::string Direccion::texto() const {
    // Only an IPv6 host holds a colon, as hostValido admits none.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(puerto);
}

std::optional<std::uint16_t> leerPuerto(std::string_view texto, bool ceroAdmitido) {
    // At most five digits, so the value is 99999 at most and from_chars cannot fail below.
    if (texto.empty() || texto.size() > 5 ||
        !std::all_of(texto.begin(), texto.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned valor = 0;
    std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    if (valor > 65535 || (valor == 0 && !ceroAdmitido)) return std::nullopt;
    return static_cast<std::uint16_t>(valor);
}

namespace {

// What a host name or IPv4 address may hold: letters, digits, dots, hyphens
// and underscores (found in some local names).
bool hostValido(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// The dot is for addresses with an IPv4 tail, such as ::ffff:192.0.2.1.
bool ipv6Valida(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
    });
}

}  // namespace

std::optional<Direccion> leerDireccion(std::string_view texto) {
    // The last colon, since an IPv6 host has its own. Without brackets, "::1:1025" leaves the host
    // "::1", which hostValido refuses.
    const auto dosPuntos = texto.rfind(':');
    if (dosPuntos == std::string_view::npos) return std::nullopt;
    std::string_view host = texto.substr(0, dosPuntos);
    const auto puerto = leerPuerto(texto.substr(dosPuntos + 1), false);
    if (!puerto) return std::nullopt;
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (!ipv6Valida(host)) return std::nullopt;
    } else if (!hostValido(host)) {
        return std::nullopt;
    }
    return Direccion{std::string(host), *puerto};
}

}  // namespace web
