// The console line, as the code shared by several programs prints it (the
// boards, their Redis connections and follower). It is declared here and
// defined by each program, with its own console: the server's writes each
// line at once in turn (server/process/Consola.cpp), the bridge's queues it
// for a writer thread (web/Consola.cpp). A program links exactly one.
#pragma once

#include <string_view>

// One whole line, its LF added, on standard output.
void consola(std::string_view text);
// The same on standard error.
void consolaError(std::string_view text);
