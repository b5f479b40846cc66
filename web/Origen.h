// Which pages may open the bridge's WebSocket: the browser names the page's
// origin in the Origin header; by default only the bridge's own page, as
// the request's Host names it, may.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace web {

struct PoliticaDeOrigen {
    bool cualquiera = false;             // --origin '*'
    std::vector<std::string> admitidos;  // --origin ORIGIN, as normalizarOrigen gives them

    // For the start-up line.
    std::string texto() const;
};

// scheme://host[:port] in lower case, without a default port or a final
// slash; empty when the text is no http or https origin.
std::string normalizarOrigen(std::string_view origen);

// True when a page of `origen` may connect to a bridge reached as `host` (the
// request's Host header): the origin's host and port (its scheme's default
// when it names none) are the Host's (whose port, when it names none, is the
// same default, as behind a reverse proxy that passes Host), and its scheme
// is the bridge's own, http, unless the request came `porProxy` (through a
// proxy the operator named, which may speak TLS); or the origin is one the
// operator admitted.
bool origenAdmitido(std::string_view origen, std::string_view host, const PoliticaDeOrigen& politica,
                    bool porProxy = false);

// Which names the bridge answers to, against DNS rebinding: a foreign site
// whose name resolves to this host makes the browser send its own name as
// Host. A Host that is an IP address is always taken (rebinding needs a
// name); names are `localhost`, the machine's own name and each --host.
struct PoliticaDeHost {
    std::vector<std::string> nombres;  // lower case, without a final dot

    void admitir(std::string_view nombre);
    bool admitido(std::string_view host) const;  // a Host header: host[:port]
    // For the start-up line.
    std::string texto() const;
};

// A --host value: a DNS name (letters, digits, hyphens, dots).
bool nombreDeHostValido(std::string_view nombre);

}  // namespace web
