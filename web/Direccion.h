// Ports and the pizarra server's address on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

struct Direccion {
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t puerto = 0;

    // host:port, with an IPv6 host in brackets.
    std::string texto() const;
};

// A decimal port, 1-65535, or 0 too when `ceroAdmitido` (the system picks one).
std::optional<std::uint16_t> leerPuerto(std::string_view texto, bool ceroAdmitido);
// "<host>:<port>", the host an IPv6 address in brackets ("[::1]:1025"), a
// name or an IPv4 address; nothing when it is not of that form.
std::optional<Direccion> leerDireccion(std::string_view texto);

}  // namespace web
