// The server's console: whole lines on standard output.
#pragma once

#include <string_view>

#include "process/AvisoDeParada.h"

// One console line: the text and its LF written whole to standard output,
// never interleaved with another thread's line, whatever the descriptor's
// mode.
void consola(std::string_view text);
// The text and `more` as one line, without building a string: for a report
// that must not fail for want of memory.
void consola(std::string_view text, std::string_view more) noexcept;
// The same on standard error, for reports of errors nothing catches.
void consolaError(std::string_view text);
// For the thread that watches for a stop: a line as consola() writes it,
// unless the stop comes while the console is stalled, by another thread's
// line or by whoever reads it. False then, and nothing written. Throws
// std::runtime_error when the system refuses the descriptor it waits on.
bool consolaAtenta(std::string_view text, const AvisoDeParada& parada);
