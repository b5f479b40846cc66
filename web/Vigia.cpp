/*
 * Watches a file's folder through inotify and calls back when an event names that file. Each wait
 * is for one readiness: its handler drains the queue, calls cambio at most once, then waits again
 * until parar.
 */
#include "Vigia.h"

#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

#include "common/IOError.h"

namespace web {

Vigia::Vigia(boost::asio::io_context& io, const std::filesystem::path& fichero, std::function<void()> cambio)
    : nombre(fichero.filename().string()),
      cambio(std::move(cambio)),
      avisos(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      espera(io) {
    if (!avisos.valid()) throw ioError("inotify_init1");
    // A bare file name has an empty parent path; absolute gives it the current folder. Watching
    // the folder outlasts a rename over the file, which would leave a watch on the old inode.
    const std::filesystem::path carpeta = std::filesystem::absolute(fichero).parent_path();
    if (::inotify_add_watch(avisos.get(), carpeta.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR) < 0)
        throw ioError("inotify_add_watch " + carpeta.string());
    // The descriptor closes what it is assigned, so it gets a duplicate and avisos keeps its own.
    espera.assign(::dup(avisos.get()));
    esperar();
}

void Vigia::parar() {
    // cancel cannot recall a handler already queued with success; the flag stops that one.
    parado = true;
    boost::system::error_code ignorado;
    espera.cancel(ignorado);
}

void Vigia::esperar() {
    espera.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& error) {
        if (error || parado) return;
        alignas(inotify_event) char leidos[8 * 1024];
        bool suyo = false;
        ssize_t n = 0;
        while ((n = ::read(avisos.get(), leidos, sizeof leidos)) > 0) {
            for (ssize_t i = 0; i < n;) {
                const auto* suceso = reinterpret_cast<const inotify_event*>(leidos + i);  // NOLINT: the kernel's layout
                if (suceso->len > 0 && nombre == suceso->name) suyo = true;
                // Records vary in length: len counts the name with its padding, so a 16-byte
                // header with len 16 advances 32.
                i += static_cast<ssize_t>(sizeof(inotify_event) + suceso->len);
            }
        }
        if (suyo) cambio();
        esperar();
    });
}

}  // namespace web
