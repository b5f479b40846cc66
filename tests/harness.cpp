#include "harness.h"

#include <gtest/gtest.h>

#ifndef PIZARRA_BIN
#error "PIZARRA_BIN must name the server binary"
#endif

namespace fs = std::filesystem;

namespace {

bool fromTheAcceptLoop(std::string_view line) {
    return line == cat(consoleLine::listening, "\n") || line == cat(consoleLine::accepted, "\n") ||
           line.starts_with(consoleLine::port) || line.starts_with(consoleLine::board) ||
           line == cat(consoleLine::workersReady, "\n");
}

// Waits until the console shows the server listening or giving up.
bool listensPerConsole(ChildProcess& child, std::uint16_t, const ChildOptions& options) {
    const std::string listening = cat(consoleLine::listening, "\n");
    eventually(
        [&] {
            const std::string out = readFile(options.outFile);
            return out.find(listening) != std::string::npos ||
                   out.find(consoleLine::startFailed) != std::string::npos || !child.running();
        },
        30s);
    return readFile(options.outFile).find(listening) != std::string::npos;
}

}  // namespace

std::string sessionLines(std::string_view out) {
    std::string kept;
    for (const std::string_view line : splitLinesWithEnds(out))
        if (!fromTheAcceptLoop(line)) kept += line;
    return kept;
}

ServerProgram serversUnderTest() {
    return {PIZARRA_BIN, listensPerConsole, [](const std::string& errors) {
                ADD_FAILURE() << "the server reported a fault:\n" << errors;
            }};
}

Activity activityOf(pid_t pid) { return {contextSwitches(pid), cpuTicks(pid)}; }
