// The server's console: whole lines on standard output.
#pragma once

#include <string>
#include <string_view>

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
// unless `parada` becomes readable while the console is stalled, by another
// thread's line or by whoever reads it. False then, and nothing written.
bool consolaAtenta(std::string_view text, int parada);

// A client's text as the console shows it: bytes a terminal would act on
// (C0 controls but TAB, DEL, the C1 controls in UTF-8, and every byte that
// is not part of valid UTF-8) become \xHH, and a backslash becomes \\, so
// that no text can forge an escape. Valid UTF-8 is left as it is.
std::string paraConsola(std::string_view texto);
