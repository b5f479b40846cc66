// The bridge's console: whole lines on standard output, like the server's.
#pragma once

#include <string>
#include <string_view>

// One console line: the text and its LF in one write(2), waiting for a
// non-blocking descriptor to take it all. The bridge prints from one thread,
// so lines never mix.
void consola(std::string_view text);
// The same on standard error, for what the console cannot say.
void consolaError(std::string_view text);

// Text a browser sent (an Origin header, say) as the console shows it:
// bytes outside printable ASCII become \xHH and a backslash \\, so that it
// cannot act on a terminal or forge a line.
std::string visible(std::string_view text);

// An error's description in the server's form, "IOError: <operation>: <reason>".
std::string descripcion(std::string_view operacion, std::string_view motivo);
