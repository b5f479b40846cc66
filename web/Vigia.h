// Tells when a file is written or replaced, as the kernel says it
// (inotify on its folder): a board's keys file, replaced by the operator.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/Fd.h"

namespace web {

class Vigia {
public:
    // Throws IOError when the folder cannot be watched.
    Vigia(boost::asio::io_context& io, const std::filesystem::path& fichero, std::function<void()> cambio);
    void parar();

private:
    void esperar();

    std::string nombre;  // of the file within its folder
    std::function<void()> cambio;
    Fd avisos;
    boost::asio::posix::stream_descriptor espera;
    bool parado = false;
};

}  // namespace web
