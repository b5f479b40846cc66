// The record of an append under way, kept in the board file's extended
// attribute `user.pizarra.anotando`: where the append began. It is set
// before the write and removed once the write is done, both under the
// board's advisory lock, so that a record found under that lock was left by
// a process killed in the middle of its append.
#pragma once

#include <optional>

#include <sys/types.h>

inline constexpr char nombreDelRegistro[] = "user.pizarra.anotando";

// Where the unfinished append began, when a record is there.
std::optional<off_t> anotacionEnCurso(int fd) noexcept;
// False when the file system keeps no extended attributes for this file:
// the append then goes unrecorded.
bool empezarAnotacion(int fd, off_t desde) noexcept;
void terminarAnotacion(int fd) noexcept;

// The end of the whole lines of [desde, hasta): just past the last LF in
// it, or `desde` when it holds none. Reads the file backwards a block at a
// time. -1 when the file cannot be read.
off_t finDeLineasEnteras(int fd, off_t desde, off_t hasta) noexcept;
