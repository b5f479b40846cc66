// What a session needs of the board, whatever keeps it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "board/Orden.h"
#include "common/IOError.h"

class Pizarra {
public:
    Pizarra() = default;
    Pizarra(const Pizarra&) = delete;
    Pizarra& operator=(const Pizarra&) = delete;
    virtual ~Pizarra() = default;

    // The board as the console's start-up line shows it.
    virtual std::string nombre() const = 0;

    // What a replay sends: the board as it stood when the replay began.
    class Lectura {
    public:
        Lectura() = default;
        Lectura(const Lectura&) = delete;
        Lectura& operator=(const Lectura&) = delete;
        virtual ~Lectura() = default;

        // Where the newest figure it holds stands.
        virtual Orden hasta() const = 0;
        // The next piece: figures with their line ends as stored (LF, CR or
        // CR LF), in a buffer of the reader's own that the caller may
        // rewrite, valid until the next call. Empty once all is read.
        // Throws IOError.
        virtual std::span<char> siguiente() = 0;
        // The next piece when it needs no rewriting (it holds no CR) and can
        // go from the board's descriptor to a socket as it is: where it is
        // and its last byte. None when the next must come from siguiente().
        struct Directo {
            int fd;
            off_t desde;
            std::size_t bytes;
            char ultimo;
        };
        virtual std::optional<Directo> siguienteDirecto() { return std::nullopt; }
    };
    // Throws IOError.
    virtual std::unique_ptr<Lectura> abrirParaLeer() = 0;

    // Stores a batch: `cuantas` figures, each followed by its LF (no figure
    // holds a CR or an LF), as whole figures that no other append comes
    // between. Returns where the last one stands. Throws IOError, or
    // AnotacionIncompleta when some of the figures were stored all the same.
    virtual Orden anotar(std::string_view figuras, std::uint64_t cuantas) = 0;
};

// An append that failed after storing part of its batch: the session still
// offers the newest figure stored, so that its clients hear what the board
// holds.
class AnotacionIncompleta : public IOError {
public:
    AnotacionIncompleta(const IOError& error, std::uint64_t ultima, Orden orden)
        : IOError(error), ultima(ultima), orden(orden) {}

    std::uint64_t ultima;  // the newest figure stored, counted from 0 in the batch
    Orden orden;           // where it stands
};
