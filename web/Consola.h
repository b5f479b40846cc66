// The bridge's console: whole lines on standard output, like the server's,
// but the bridge's one thread never waits on it. A line goes into a bounded
// queue that a writer thread of its own empties as fast as standard output
// takes it; when nobody reads (a pipe left full), lines past the bound are
// counted and dropped, and once the queue drains one line says how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Consola.h"

namespace web {

// consola(text): one console line, queued at once, written whole with its
// LF. consolaError(text): the same on standard error, at once and waiting,
// for what is said before the bridge runs (wrong arguments) or as it fails.
// Waits at most `limite` for the queue to be written: before the exit.
void vaciarConsola(std::chrono::milliseconds limite);
// Lines dropped so far, for the metrics.
std::uint64_t lineasDeConsolaPerdidas();

// How much of a client's text a console line holds.
inline constexpr std::size_t textoDeClienteMaximo = 200;

// Text a client sent (an Origin or Host header, say) as the console shows
// it: its first 200 bytes, made safe for a terminal (see printable), and
// "..." when it was longer.
std::string visible(std::string_view text);

// An error's description in the server's form, "IOError: <operation>: <reason>".
std::string descripcion(std::string_view operacion, std::string_view motivo);

}  // namespace web
