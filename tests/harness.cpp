/*
 * Judges a running server from outside, by its console output, the blocked system calls of its
 * threads and the bytes its clients receive. Starting a server goes through a readiness check that
 * polls its console file; counts of sleeping threads then tell a test when sessions or workers
 * have settled. Such counts are compared with a baseline, so it has to be taken before the clients
 * that should raise it connect. The comparison helpers return assertion results whose messages
 * carry bounded, escaped excerpts.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <linux/futex.h>
#include <sys/syscall.h>

#ifndef PIZARRA_BIN
#error "PIZARRA_BIN must name the server binary"
#endif

namespace fs = std::filesystem;

namespace {

// Lines with a fixed text must match whole, LF included, so one still being written does not
// match; the port and board lines are matched by their start because a value follows.
bool fromTheAcceptLoop(std::string_view line) {
    return line == cat(consoleLine::listening, "\n") || line == cat(consoleLine::accepted, "\n") ||
           line.starts_with(consoleLine::port) || line.starts_with(consoleLine::board) ||
           line == cat(consoleLine::workersReady, "\n");
}

// Waits until the console shows the server listening or giving up.
bool listensPerConsole(ChildProcess& child, std::uint16_t, const ChildOptions& options) {
    const std::string listening = cat(consoleLine::listening, "\n");
    // The result is dropped on purpose: a failed start or an exited child also ends the wait, so
    // only the fresh read below decides.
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

std::size_t waitingSessions(pid_t pid) {
    // Such a session polls its client and its mailbox's notice, without a
    // deadline; no other thread of the server calls ppoll on two.
    const auto waiting = [](const std::vector<unsigned long>& call) {
        // The entry holds the call's number, then its arguments, so index 2 is ppoll's count of
        // descriptors. The check for empty has to come before any indexing.
        return !call.empty() && call[0] == SYS_ppoll && call[2] == 2;
    };
    const auto calls = blockedSystemCalls(pid);
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), waiting));
}

std::size_t idleWorkers(pid_t pid) {
    const auto idle = [](const std::vector<unsigned long>& call) {
        // Arguments of futex from index 2: operation, expected value, timeout. Masking the private
        // flag lets both forms match, as 128 becomes 0, FUTEX_WAIT; a null timeout means a sleep
        // without a deadline.
        return !call.empty() && call[0] == SYS_futex && (call[2] & ~FUTEX_PRIVATE_FLAG) == FUTEX_WAIT && call[3] == 0 &&
               call[4] == 0;
    };
    const auto calls = blockedSystemCalls(pid);
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), idle));
}

bool moreSessionsWait(pid_t pid, std::size_t before, std::size_t more) {
    return eventually([&] { return waitingSessions(pid) >= before + more; }, 10s);
}

std::vector<LineClient> greetedClients(Server& server, std::size_t count) {
    // Both baselines are read before the first connection; read later, they would include new
    // sessions and the waits below would expect too many.
    const std::size_t before = countOf(server.out(), consoleLine::greetingRight);
    const std::size_t waitingBefore = waitingSessions(server.pid());
    std::vector<LineClient> made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(LineClient::greeted(server.port()));
    EXPECT_TRUE(server.waitFor(consoleLine::greetingRight, before + count));
    // The greeting is said before the replay.
    EXPECT_TRUE(moreSessionsWait(server.pid(), waitingBefore, count))
        << waitingSessions(server.pid()) << " sessions wait, " << waitingBefore << " waited before";
    return made;
}

ServerProgram serversUnderTest() {
    return {PIZARRA_BIN, listensPerConsole, [](const std::string& errors) {
                ADD_FAILURE() << "the server reported a fault:\n" << errors;
            }};
}

Activity activityOf(pid_t pid) { return {contextSwitches(pid), cpuTicks(pid)}; }

namespace {

// Counted before escaping: each byte can grow to four characters, so an excerpt shows at most 192.
constexpr std::size_t excerptBytes = 48;

std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xe9 would give a negative
        // index into hex.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so that a literal \x0a in the text cannot pass
        // for an LF.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        }
    }
    return shown;
}

}  // namespace

std::string summary(std::string_view text) {
    if (text.size() <= excerptBytes) return cat("\"", escaped(text), "\"");
    return cat(std::to_string(text.size()), " bytes starting \"", escaped(text.substr(0, excerptBytes)), "\"...");
}

::testing::AssertionResult sameBytes(std::string_view got, std::string_view expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    // Starts up to 24 bytes before the difference: at 100 gives 76, at 10 gives 0, where the
    // unsigned subtraction would wrap. When one text is a prefix of the other, the difference is
    // at the shorter one's length.
    const std::size_t from = at < excerptBytes / 2 ? 0 : at - excerptBytes / 2;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                         << "; the first difference at byte " << at << ": got "
                                         << summary(got.substr(std::min(from, got.size()), excerptBytes))
                                         << ", expected "
                                         << summary(expected.substr(std::min(from, expected.size()), excerptBytes))
                                         << " (from byte " << from << ")";
}

::testing::AssertionResult receivesNewest(LineClient& client, std::string_view newest, Millis limit,
                                          std::string_view figures) {
    // The leading LF lets the first figure, like the others, be found between two LFs, so part of
    // a figure never matches.
    const std::string all = cat("\n", figures);
    std::size_t after = 0;  // in `all`, past the last figure received
    std::size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One deadline covers all lines. Rounding up keeps a rest of 0.4 ms from becoming a wait
        // of zero.
        const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now());
        const std::optional<std::string> line = client.readLine(std::max(left, Millis(0)));
        if (!line)
            return ::testing::AssertionFailure() << "the newest figure " << summary(newest) << " did not come within "
                                                 << limit.count() << " ms; " << received << " lines came before";
        if (*line == newest) return ::testing::AssertionSuccess();
        ++received;
        if (figures.empty()) continue;
        const std::size_t at = all.find(cat("\n", *line, "\n"), after);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "line " << received << " before the newest, " << summary(*line)
                                                 << ", is not a figure sent after the ones received before it";
        // Stops on the LF that ends the match, which also opens the next figure: in
        // "\nuno\ndos\n", uno is found at 0 and the search goes on from 4. Skipped figures pass;
        // an earlier one does not.
        after = at + line->size() + 1;
    }
}

::testing::AssertionResult keptTheStopsPromise(std::optional<int> status, std::vector<std::string> printed,
                                               std::vector<std::string> stored) {
    // std::includes needs sorted ranges, and sorting makes the comparison ignore order but not
    // repeats: a figure printed once and stored twice fails.
    std::sort(printed.begin(), printed.end());
    std::sort(stored.begin(), stored.end());
    const auto counts = [&] {
        return cat(std::to_string(printed.size()), " printed, ", std::to_string(stored.size()), " stored");
    };
    if (status == 0 && printed == stored) return ::testing::AssertionSuccess();
    // With a, b and c printed and a and c stored, status 2 passes and status 0 fails. A missing
    // status equals neither.
    if (status == 2 && std::includes(printed.begin(), printed.end(), stored.begin(), stored.end()))
        return ::testing::AssertionSuccess() << "the stop outlasted its wait: " << counts();
    return ::testing::AssertionFailure() << "exit status " << (status ? std::to_string(*status) : "none") << ", "
                                         << counts();
}
