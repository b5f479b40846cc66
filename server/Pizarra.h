// What all workers share about the board file: its lock, the numbering of
// its appends and its known end. The workers open the file through it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Fd.h"

class Pizarra {
public:
    // The one Pizarra of the board at `fich`, made on first use and kept
    // for the life of the process.
    static Pizarra& de(const std::string& fich);

    // What a replay is to send: the board as it stood when it was opened.
    struct Instantanea {
        std::optional<std::uint64_t> bytes;  // the size then, when it is a regular file
        std::uint64_t anotadas;              // appends it holds
    };
    // Opens the board for a replay into `fichIn`.
    Instantanea abrirParaLeer(Fd& fichIn);
    // Appends `figura` and its LF as one whole line, opening the board into
    // `fichOut` for it and closing it after. Returns the append's number.
    std::uint64_t anotar(Fd& fichOut, std::string_view figura);

    explicit Pizarra(std::string fich) : fich(std::move(fich)) {}
    Pizarra(const Pizarra&) = delete;
    Pizarra& operator=(const Pizarra&) = delete;

private:
    Fd abrir(int flags) const;
    bool empiezaLinea(int fd, off_t size, std::string_view figura) const;

    const std::string fich;
    // Taken by every worker's thread for an append or a replay's snapshot:
    // a few system calls, never a wait on a client.
    std::mutex lock;
    std::uint64_t lineasGuardadas = 0;  // guarded by lock
    // The size after our last append, so that the next one need not read
    // the last byte back when nobody else has written since. The size is
    // all that is asked of the file: an fstat() would make each following
    // write stamp the inode afresh, at more cost than the append itself.
    // Guarded by lock.
    off_t finConocido = -1;
};
