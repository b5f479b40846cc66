// The server's console: whole lines on standard output.
#pragma once

#include <string_view>

// One console line: the text and its LF in a single write to standard
// output, never interleaved with another thread's line.
void consola(std::string_view text);
// The same on standard error, for reports of errors nothing catches.
void consolaError(std::string_view text);
