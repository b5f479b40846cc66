/*
 * Brings client addresses to one form, so that the limits and the operator's networks can compare
 * them. Mapped addresses become IPv4 first, then `prefijoDe` cuts them to a network, both for
 * count keys and for matching. `clienteReenviado` puts each forwarded address to a `Redes` to find
 * the client behind the proxies.
 */
#include "Red.h"

#include <array>
#include <charconv>

namespace web {

ip::address sinMapear(const ip::address& direccion) {
    if (direccion.is_v6() && direccion.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, direccion.to_v6());
    return direccion;
}

// Appended in place: g++ 12 warns, wrongly, of an overlap (-Wrestrict) in
// the inlined `"[" + std::string`.
std::string textoDe(const ip::address& direccion) {
    const ip::address sinV4 = sinMapear(direccion);
    if (!sinV4.is_v6()) return sinV4.to_string();
    std::string texto = "[";
    texto.append(sinV4.to_string()).push_back(']');
    return texto;
}

std::string textoDe(const ip::address& direccion, unsigned short puerto) {
    return textoDe(direccion) + ":" + std::to_string(puerto);
}

namespace {

// The address with only its first `bits` bits kept.
ip::address prefijoDe(const ip::address& direccion, unsigned bits) {
    if (direccion.is_v4()) {
        const auto entero = direccion.to_v4().to_uint();
        // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart; /24 shifts by 8 and
        // gives 0xffffff00.
        const std::uint32_t mascara = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return ip::address_v4(entero & mascara);
    }
    auto bytes = direccion.to_v6().to_bytes();
    for (unsigned i = 0; i < bytes.size(); ++i) {
        const unsigned desde = i * 8;
        if (bits >= desde + 8) continue;
        const unsigned quedan = bits > desde ? bits - desde : 0;
        // The low byte of the shifted value is the mask: for /60, byte 7 has 4 bits left, 0xff00
        // >> 4 is 0x0ff0, and 0xf0 keeps its upper half. With no bits left the byte is cleared.
        bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff00u >> quedan));
    }
    return ip::address_v6(bytes);
}

}  // namespace

std::string claveDeCliente(const ip::address& direccion) {
    const ip::address cliente = sinMapear(direccion);
    if (cliente.is_v4()) return cliente.to_string();
    // The length belongs in the key: 2001:db8::1 is cut to the same `2001:db8::` at 64, 56 and 48
    // bits, and only the suffix keeps the three counts apart.
    return prefijoDe(cliente, 64).to_string() + "/64";
}

std::vector<RedDeCliente> redesDeCliente(const ip::address& direccion) {
    const ip::address cliente = sinMapear(direccion);
    if (cliente.is_v4()) return {{prefijoDe(cliente, 24).to_string() + "/24", 1}};
    return {{prefijoDe(cliente, 48).to_string() + "/48", 4}, {prefijoDe(cliente, 56).to_string() + "/56", 1}};
}

std::vector<Cupo> cuposDe(const ip::address& direccion, const std::string& clave, std::size_t porDireccion,
                          std::size_t porRed) {
    std::vector<Cupo> cupos{{clave, porDireccion}};
    // With `porRed` 20, an IPv6 client's /48 may reach 80 and its /56 20.
    for (const RedDeCliente& red : redesDeCliente(direccion)) cupos.push_back({red.clave, porRed * red.veces});
    return cupos;
}

bool Red::contiene(const ip::address& direccion) const {
    const ip::address cliente = sinMapear(direccion);
    if (cliente.is_v4() != base.is_v4()) return false;
    return prefijoDe(cliente, prefijo) == prefijoDe(base, prefijo);
}

std::string Red::texto() const { return base.to_string() + "/" + std::to_string(prefijo); }

std::optional<Red> leerRed(std::string_view texto) {
    const auto barra = texto.find('/');
    boost::system::error_code error;
    const ip::address base = sinMapear(ip::make_address(std::string(texto.substr(0, barra)), error));
    if (error) return std::nullopt;
    const unsigned maximo = base.is_v4() ? 32 : 128;
    unsigned prefijo = maximo;
    if (barra != std::string_view::npos) {
        const std::string_view bits = texto.substr(barra + 1);
        const auto [fin, fallo] = std::from_chars(bits.data(), bits.data() + bits.size(), prefijo);
        // The rest must be all digits and in range: `/`, `/8x` and, for IPv4, `/33` are refused.
        if (bits.empty() || fallo != std::errc() || fin != bits.data() + bits.size() || prefijo > maximo)
            return std::nullopt;
    }
    return Red{prefijoDe(base, prefijo), prefijo};
}

bool Redes::contienen(const ip::address& direccion) const {
    for (const auto& red : redes)
        if (red.contiene(direccion)) return true;
    return false;
}

std::string Redes::texto() const {
    if (redes.empty()) return "ninguna";
    std::string lista;
    for (const auto& red : redes) lista += (lista.empty() ? "" : ", ") + red.texto();
    return lista;
}

namespace {

std::string_view sinBlancos(std::string_view texto) {
    while (!texto.empty() && (texto.front() == ' ' || texto.front() == '\t')) texto.remove_prefix(1);
    while (!texto.empty() && (texto.back() == ' ' || texto.back() == '\t')) texto.remove_suffix(1);
    return texto;
}

std::optional<ip::address> direccionReenviada(std::string_view valor) {
    valor = sinBlancos(valor);
    // Brackets come off only as a pair; `[::1]:80` stays whole and fails to parse.
    if (valor.starts_with('[') && valor.ends_with(']')) valor = valor.substr(1, valor.size() - 2);
    boost::system::error_code error;
    const ip::address direccion = ip::make_address(std::string(valor), error);
    if (error) return std::nullopt;
    return sinMapear(direccion);
}

}  // namespace

std::optional<ip::address> clienteReenviado(const std::vector<std::string_view>& campos, const Redes& proxies) {
    std::vector<std::string_view> valores;
    for (std::string_view campo : campos) {
        for (;;) {
            const std::size_t coma = campo.find(',');
            valores.push_back(campo.substr(0, coma));
            if (coma == std::string_view::npos) break;
            campo.remove_prefix(coma + 1);
        }
    }
    std::optional<ip::address> cliente;
    for (std::size_t i = valores.size(); i-- > 0;) {
        cliente = direccionReenviada(valores[i]);
        if (!cliente) return std::nullopt;
        if (!proxies.contienen(*cliente)) return cliente;
    }
    // Reached when all the values were trusted proxies, leaving the left-most here, or when there
    // were no fields, leaving it empty.
    return cliente;
}

}  // namespace web
