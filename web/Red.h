// Client addresses as the bridge counts and trusts them: an IPv4 client of
// the dual-stack socket is IPv4, an IPv6 client is its /64 (what one
// subscriber gets), and the operator names addresses or networks
// (`127.0.0.1`, `10.0.0.0/8`, `2001:db8::/32`) for proxies and metrics.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace web {

namespace ip = boost::asio::ip;

// A v4-mapped IPv6 address as the IPv4 address it is.
ip::address sinMapear(const ip::address& direccion);

// "192.0.2.1", "[2001:db8::1]", and with a port "192.0.2.1:80".
std::string textoDe(const ip::address& direccion);
std::string textoDe(const ip::address& direccion, unsigned short puerto);

// The key the per-address limits count under: the IPv4 address, or the
// IPv6 /64 ("2001:db8:1:2::/64").
std::string claveDeCliente(const ip::address& direccion);

// The networks an address is counted in besides itself, for the limits per
// network: an IPv4 address's /24; an IPv6 address's /56 (a home's usual
// allocation) and /48 (a site's), the /48 first.
struct RedDeCliente {
    std::string clave;   // "192.0.2.0/24", "2001:db8:1::/48"
    unsigned veces = 1;  // the network limit this network takes: 4 for a /48, 1 otherwise
};
std::vector<RedDeCliente> redesDeCliente(const ip::address& direccion);

// Where a client is counted and how much each count may reach.
struct Cupo {
    std::string clave;
    std::size_t maximo;
};
// The address `clave` with `porDireccion`, and each of its networks with
// `porRed` (four times that for an IPv6 /48).
std::vector<Cupo> cuposDe(const ip::address& direccion, const std::string& clave, std::size_t porDireccion,
                          std::size_t porRed);

struct Red {
    ip::address base;
    unsigned prefijo = 0;  // bits; the whole address when none is given

    bool contiene(const ip::address& direccion) const;
    std::string texto() const;
};

// "address" or "address/bits"; nothing when it is neither.
std::optional<Red> leerRed(std::string_view texto);

struct Redes {
    std::vector<Red> redes;

    bool contienen(const ip::address& direccion) const;
    // For the start-up line: "127.0.0.0/8, ::1/128", or "ninguna".
    std::string texto() const;
};

// The client an X-Forwarded-For chain names, its fields taken in order as
// one list and read from the right: the right-most address that is no
// proxy the operator trusts, or the left-most when all are. Nothing when a
// value read on the way is no address: a client could forge what lies to
// the left of it, but never what the trusted proxies added.
std::optional<ip::address> clienteReenviado(const std::vector<std::string_view>& campos, const Redes& proxies);

}  // namespace web
