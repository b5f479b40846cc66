// Which pages may open the bridge's WebSocket: the browser names the page's
// origin in the Origin header; by default only the bridge's own page, as
// the request's Host names it, may.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// same default, as behind a reverse proxy that passes Host), or the origin
// is one the operator admitted.
bool origenAdmitido(std::string_view origen, std::string_view host, const PoliticaDeOrigen& politica);
