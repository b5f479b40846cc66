// The page's files, built into the binary (pagina.cpp is generated from
// web/page/ at build time): nothing to install beside it, nothing fetched
// from elsewhere, and no request path ever reaches the file system.
#pragma once

#include <string_view>

namespace web {

struct Archivo {
    std::string_view ruta;  // "/index.html", "/pizarra.js", ...
    std::string_view tipo;  // its Content-Type
    std::string_view contenido;
};

// The file served at `ruta` ("/" is "/index.html"), or nullptr.
const Archivo* archivoDePagina(std::string_view ruta);

}  // namespace web
