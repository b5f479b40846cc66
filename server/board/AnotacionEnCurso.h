// The record of an append under way, kept in the board file's extended
// attribute `user.pizarra.anotando`: where the append's figures begin (a
// line start) and where they end. It is set before the write and removed
// once the write is done, both under the board's advisory lock, so that a
// record found under that lock was left by a process killed in the middle
// of its append, or came with the file from elsewhere.
#pragma once

#include <sys/types.h>

inline constexpr char nombreDelRegistro[] = "user.pizarra.anotando";

struct Anotacion {
    off_t desde = 0;  // where its figures begin
    off_t hasta = 0;  // where they end
};

// False when the file system, or the file, takes no extended attributes:
// the append then goes unrecorded, and errno says why.
bool empezarAnotacion(int fd, Anotacion anotacion) noexcept;
void terminarAnotacion(int fd) noexcept;

// What a record found under the board's lock means for a file of `size`
// bytes.
struct Diagnostico {
    bool hayRegistro = false;
    // Where the file's whole figures end: `size` when nothing is to be cut,
    // -1 when the file cannot be read.
    off_t finEntero = 0;
    // The append was cut short, then the file grew past where the append
    // would have ended: another program appended after the cut figure, and
    // where one ends and the other begins cannot be told. Nothing is cut.
    bool anadidoTrasCorte = false;
};
// A record that is not one of ours (unreadable, or not pointing at a line
// start of this file) cuts nothing: a planted or stale record never puts a
// good figure in doubt.
Diagnostico diagnosticar(int fd, off_t size) noexcept;
