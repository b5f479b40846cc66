#include "Consola.h"

#include <mutex>

#include <unistd.h>

#include "LineWriter.h"

namespace {

std::mutex consoleMutex;

void writeConsoleLine(int fd, std::string_view text) {
    const std::lock_guard lock(consoleMutex);
    writeParts(fd, {text, "\n"});  // nowhere left to report a failure
}

}  // namespace

void consola(std::string_view text) { writeConsoleLine(STDOUT_FILENO, text); }

void consolaError(std::string_view text) { writeConsoleLine(STDERR_FILENO, text); }
