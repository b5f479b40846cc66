// The server's console: whole lines on standard output. It defines the
// shared console line (common/Consola.h) for the server and the board tool.
#pragma once

#include <string_view>

#include "common/Consola.h"

// One console line: the text and its LF written whole to standard output,
// never interleaved with another thread's line, whatever the descriptor's
// mode. Lines are written in the order their threads asked to write them.
void consola(std::string_view text);
// The text and `more` as one line, without building a string: for a report
// that must not fail for want of memory.
void consola(std::string_view text, std::string_view more) noexcept;
// The same on standard error, for reports of errors nothing catches.
void consolaError(std::string_view text);
