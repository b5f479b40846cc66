// A board kept in a file, followed the way `tail -F` follows a log: the
// kernel says when the file grows or is replaced (inotify), and only whole
// lines, up to the last line end, are passed on, so that an append under
// way, or one a kill tore, is never drawn. A file cut below what was passed
// (a repair), changed under it, or replaced (a compaction, a restore) is a
// new era, read again from its start.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "Fuente.h"
#include "common/Fd.h"

namespace web {

class FuenteFichero : public Fuente {
public:
    // Throws IOError when the folder of `ruta` cannot be watched.
    FuenteFichero(boost::asio::io_context& io, const std::filesystem::path& ruta);

    std::string nombre() const override { return ruta.string(); }
    void empezar(Oyente& oyente) override;
    void parar() override;

private:
    void esperar();
    void sucesos();
    void mirar();
    bool abrir();
    void leer();
    bool pasarLineas(const char* datos, std::size_t cuantos, bool hastaElFin);
    void recordar(const char* datos, std::size_t cuantos);
    void pasar();
    void nuevaEra(const std::string& porque);
    std::string porQueCambio();
    bool colaIntacta();

    std::filesystem::path ruta;
    Fd avisos;                                     // the inotify descriptor
    boost::asio::posix::stream_descriptor espera;  // waits on `avisos`
    int vigilaCarpeta = -1;
    int vigilaFichero = -1;
    Fd fichero;
    dev_t dispositivo = 0;
    ino_t nodo = 0;
    off_t pasado = 0;            // bytes passed on: up to the end of the last whole line
    std::string cola;            // the last bytes passed, to know the file kept them
    std::string pendiente;       // converted lines not yet handed on
    bool saltandoLinea = false;  // past the start of a line too long to keep whole
    Oyente* oyente = nullptr;
    bool parado = false;
};

}  // namespace web
