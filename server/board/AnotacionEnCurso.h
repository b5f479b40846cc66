// The record of an append under way, kept in the board file's extended
// attribute `user.pizarra.anotando`: where the append's figures begin (a
// line start), where they end, and the length of each, LF included (of the
// first few only, in a long batch). It is
// set before the write and removed once the write is done, both under the
// board's advisory lock, so that a record found under that lock was left by
// a process killed in the middle of its append, or came with the file from
// elsewhere. Left in place, it would put in doubt a board that another
// program rewrote in place since. A record that every figure bears out,
// each ending in an LF just where its length says, tells of an append
// that ended before the kill.
#pragma once

#include <cstddef>
#include <string_view>

#include <sys/types.h>

inline constexpr char nombreDelRegistro[] = "user.pizarra.anotando";

// Records an append of `figuras` (whole lines) at `desde`, with the
// lengths of as many of them as one small record holds. False when the
// file takes no record, and errno says why.
bool empezarAnotacion(int fd, off_t desde, std::string_view figuras) noexcept;
void terminarAnotacion(int fd) noexcept;
// Whether the file takes the record: one set and removed at once. errno
// says why not.
bool admiteRegistro(int fd, off_t donde) noexcept;

// What a record found under the board's lock means for a file of `size`
// bytes.
struct Diagnostico {
    enum class Duda {
        ninguna,
        // A whole line where a figure was cut: another program's, or the
        // cut figure joined to another program's text.
        anadidoTrasCorte,
        // A record of an older server, which gave only where the append
        // began and ended: past its first line, a cut figure and another
        // program's text that followed it cannot be told apart.
        registroAntiguo,
    };
    bool hayRegistro = false;
    // Where the cut figure begins, which the file ends in: `size` when
    // nothing is to be cut, -1 when the file cannot be read.
    off_t finEntero = 0;
    Duda duda = Duda::ninguna;
};
// A record that is not one of ours (unreadable, or not pointing at a line
// start of this file) cuts nothing: a planted or stale record never puts a
// good figure in doubt.
Diagnostico diagnosticar(int fd, off_t size) noexcept;
