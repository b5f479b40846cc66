// The board kept in a plain text file, one figure per line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include <sys/types.h>

#include "board/Pizarra.h"
#include "common/Fd.h"
#include "common/Locks.h"

// Every worker of this server appends through it, so that its appends are
// numbered; another server on the same file, or any program that takes the
// file's advisory lock, never writes between a size check and a write.
class PizarraFichero : public Pizarra {
public:
    // Creates an empty board where nothing is, and leaves an existing
    // regular file as it is. Throws IOError for anything else at the path,
    // or when the file cannot be created.
    explicit PizarraFichero(std::string fich);

    std::string nombre() const override { return rutaAbsoluta; }
    std::unique_ptr<Lectura> abrirParaLeer() override;
    // The figures go in one write; a foreign last line without its
    // terminator is ended first. A write that fails part way keeps the whole
    // lines that reached the file and cuts off the rest.
    Orden anotar(std::string_view figuras, std::uint64_t cuantas) override;

    // The board opened with `flags`, checked to be a regular file. Throws
    // IOError.
    Fd abrir(int flags) const;

    // At start-up: cuts off the figure that an append of a killed process
    // left half written, and says so in the console line it returns.
    std::optional<std::string> reparar();
    // At start-up, after reparar(): the console line that says why appends
    // will fail, if they will. A board that takes no record of its appends
    // is said once on standard error, here or by the first append.
    std::optional<std::string> comprobarAnotaciones();

    // Which file a replay read, and how far from its start a replay found
    // it to hold no CR: the next replays send that much straight from it.
    using Identidad = std::pair<dev_t, ino_t>;
    void anotarSinCr(Identidad de, off_t desde, off_t hasta) EXCLUDES(lock);

private:
    struct Reparacion {
        off_t size;                        // the file's size after it
        std::optional<std::string> aviso;  // the console line that says what was done
    };

    // Nothing when the file `fd` is no longer the board's: it was replaced
    // before the lock was ours.
    std::optional<std::uint64_t> escribirAlFinal(int fd, std::string_view figuras, std::uint64_t cuantas)
        REQUIRES(lock);
    bool reemplazado(int fd) REQUIRES(lock);
    bool empiezaLinea(int fd, off_t size, std::string_view figuras) const REQUIRES(lock);
    Reparacion quitarCorte(int fd, off_t size) REQUIRES(lock);
    off_t finLeible(int fd, off_t size) const REQUIRES(lock);
    void sinRegistro(int error) REQUIRES(lock);

    const std::string fich;
    const std::string rutaAbsoluta;
    const std::string nombreDelFichero = rutaAbsoluta.substr(rutaAbsoluta.rfind('/') + 1);
    // Taken by every worker's thread for an append or a replay's snapshot:
    // a few system calls, never a wait on a client; only another program
    // holding the board's advisory lock can make it wait longer.
    Mutex lock;
    std::uint64_t lineasGuardadas GUARDED_BY(lock) = 0;
    // The board as the appends found it, open until its name is seen to
    // point elsewhere.
    Fd paraAnotar GUARDED_BY(lock);
    // Says when the board's name is given to another file, or taken away.
    Fd vigia GUARDED_BY(lock);
    bool cambiado GUARDED_BY(lock) = false;  // the watch said so since the last look
    // The size after our last append, so that the next one need not read
    // the last byte back when nobody else has written since.
    off_t finConocido GUARDED_BY(lock) = -1;
    // Whether this board's file keeps extended attributes, as far as the
    // start-up check and the appends have seen; its turning false is said
    // once, on standard error.
    bool conRegistro GUARDED_BY(lock) = true;
    // How far from its start the file `sinCrDe` is known to hold no CR:
    // what our appends wrote there and what replays found.
    Identidad sinCrDe GUARDED_BY(lock){};
    off_t sinCrHasta GUARDED_BY(lock) = 0;
};
