// What only the GoogleTest suite needs: helpers for tests that run the real
// server and talk to it over 127.0.0.1, on top of the shared support/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Eventually.h"
#include "Files.h"
#include "common/Sanitizers.h"
#include "LineClient.h"
#include "Loopback.h"
#include "Proc.h"
#include "Server.h"
#include "TempDir.h"
#include "Text.h"
#include "console_lines.h"

using namespace std::chrono_literals;

// How much more memory the server takes when it is built, like the tests,
// with a sanitizer: bounds on its resident memory are scaled by it.
inline constexpr long sanitizerMemoryFactor = sanitizedBuild ? 8 : 1;
using Millis = std::chrono::milliseconds;

// Joins text pieces left to right (operator+ on a temporary trips a false
// -Wrestrict in g++ 12).
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string text;
    (text.append(parts), ...);
    return text;
}

// A string literal with every byte, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// Console output without the accept loop's own lines, which may fall
// anywhere between a session's lines.
std::string sessionLines(std::string_view out);

// The servers the tests start: this build's binary, seen listening when its
// console says so; a fault one reports fails the test that started it.
ServerProgram serversUnderTest();

// Sessions of the server at `pid` that wait in their figure loop for their
// client or their mail, with nothing to deliver: past their replay, idle.
std::size_t waitingSessions(pid_t pid);
// Threads of the server at `pid` asleep on an atomic flag while it is 0:
// its idle workers, and the relay while nothing has been posted.
std::size_t idleWorkers(pid_t pid);
// Waits until `more` sessions wait beyond the `before` that did.
bool moreSessionsWait(pid_t pid, std::size_t before, std::size_t more = 1);

// `count` clients of `server`, each greeted, their sessions in the figure
// loop and waiting there.
std::vector<LineClient> greetedClients(Server& server, std::size_t count);

// What /proc shows of a running process.
struct Activity {
    long switches = 0;  // context switches of all its threads
    long cpuTicks = 0;  // user and system time, in 1/100 s
};
Activity activityOf(pid_t pid);

// A value as a failure message shows it: a short one whole, a long one as
// its size and its first bytes; bytes outside printable ASCII as \xHH, so
// that a megabyte of figure bytes costs a line of the report.
std::string summary(std::string_view text);
// Whether `got` holds exactly the bytes of `expected`; when not, says how
// long each is, where the first difference is and a short excerpt of each
// there.
::testing::AssertionResult sameBytes(std::string_view got, std::string_view expected);
// What a client of the relay, which passes on only the newest figure it
// finds, receives of figures sent one after another: some of them, in their
// order, the newest always among them and last. Succeeds once `newest`
// arrives within `limit`; fails when another line comes that is not one
// of `figures` (LF-ended lines) after those already received, when
// `figures` is given, or when `newest` does not come in time.
::testing::AssertionResult receivesNewest(LineClient& client, std::string_view newest, Millis limit = 10s,
                                          std::string_view figures = {});
// Whether an orderly stop that ended with `status` kept its promise, as a
// correct server keeps it on any machine: 0 once every printed figure is
// stored; 2 when the batches under way outlasted the stop's wait (a busy
// machine), and then every stored figure was printed, only those batches
// missing.
::testing::AssertionResult keptTheStopsPromise(std::optional<int> status, std::vector<std::string> printed,
                                               std::vector<std::string> stored);
