// What the follower of a stream board does with what it reads: the server
// offers its relay the newest figure of other servers (`Ajenas`), the
// bridge passes every figure on to its pages.
#pragma once

#include <string>
#include <string_view>

#include "board/Orden.h"

// Called on the follower's thread only.
class Destino {
public:
    virtual ~Destino() = default;

    // Each entry of a reply that holds a figure, in the stream's order, as
    // the reply is read: where it stands, its text (which may be taken),
    // and whether this program appended it.
    virtual void entrada(Orden orden, std::string& figura, bool propia) = 0;
    // The reply is over: read whole, or (`entera` false) cut short by a
    // failure, and then the entries it gave come again with the next read,
    // unless a new era begins first.
    virtual void leida(bool entera) = 0;
    // The stream is not the one read so far (its ids went back, or it was
    // made anew): a new era of the board's order has begun, for `porque`.
    virtual void nuevaEra(std::string_view porque) = 0;
    // Every entry the stream held has been given: for a follower of the
    // whole stream, after each read from its start.
    virtual void alDia() {}
};
