// Stopping the server from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "harness.h"

namespace {

// The figures the console shows, in order: the session lines but the
// greeting's.
std::vector<std::string> printedFigures(const std::string& out) {
    const std::string session = sessionLines(out);
    std::vector<std::string> figures;
    for (const std::string_view line : splitLines(session))
        if (line != saludo && line != consoleLine::greetingRight) figures.emplace_back(line);
    return figures;
}

std::vector<std::string> storedFigures(const std::filesystem::path& board) {
    const std::string text = readFile(board);
    const std::vector<std::string_view> lines = splitLines(text);
    return {lines.begin(), lines.end()};
}

// A sender that never pauses, stopped by a signal at some moment of its
// stream: every figure printed is in the board, and the process ends with
// status 0.
void expectOrderlyStop(int signal, std::size_t bystanders) {
    TempDir dir;
    writeFile(dir / "board.pz", "");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    std::vector<LineClient> others;
    for (std::size_t i = 0; i < bystanders; ++i) others.push_back(LineClient::greeted(server->port()));
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n"), bystanders, 60s));
    LineClient sender = LineClient::greeted(server->port());
    std::atomic<bool> sending{true};
    std::thread stream([&] {
        try {
            for (int i = 0; sending; ++i) sender.send(cat("figura ", std::to_string(i), "\n"));
        } catch (const std::exception&) {
            // the server has gone
        }
    });
    ASSERT_TRUE(eventually([&] { return printedFigures(server->out()).size() > 1000; }));
    ASSERT_EQ(::kill(server->pid(), signal), 0);
    const std::optional<int> status = server->waitExit(10s);
    sending = false;
    stream.join();
    const std::vector<std::string> printed = printedFigures(server->out()), stored = storedFigures(dir / "board.pz");
    EXPECT_TRUE(keptTheStopsPromise(status, printed, stored)) << strsignal(signal);
    // One sender: the board holds what was printed in its order, the last
    // batch at most missing.
    EXPECT_TRUE(stored.size() <= printed.size() && std::equal(stored.begin(), stored.end(), printed.begin()))
        << strsignal(signal);
}

TEST(Stop, TermIntAndHupStoreEveryPrintedFigureAndExitWithZero) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) expectOrderlyStop(signal, 2);
}

TEST(Stop, ThousandConnectedClientsDoNotHoldTheStop) { expectOrderlyStop(SIGTERM, 999); }

}  // namespace
