#include "Entorno.h"

#include <malloc.h>

#include "Consola.h"

Entorno::Entorno(asio::io_context& io, const Configuracion& config)
    : config(config), io(io), registro(io), rechazos([](std::string_view linea) { consola(linea); }), reloj(io) {}

void Entorno::empezar() { cadaSegundo(); }

void Entorno::parar() { reloj.cancel(); }

void Entorno::rechazar(Rechazo rechazo, const std::string& clave, std::string_view linea) {
    metricas.rechazar(rechazo);
    rechazos.rechazar(clave, linea, Rechazos::Reloj::now());
}

void Entorno::cadaSegundo() {
    rechazos.resumir(Rechazos::Reloj::now());
    // A page's buffers of a mebibyte or more are the allocator's to keep;
    // a board with no reader left gives them back.
    if (devolverMemoria) {
        devolverMemoria = false;
        ::malloc_trim(0);
    }
    reloj.expires_after(std::chrono::seconds(1));
    reloj.async_wait([this](const boost::system::error_code& cancelado) {
        if (!cancelado) cadaSegundo();
    });
}
