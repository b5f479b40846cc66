// Many clients sending at once: every figure reaches the board whole, and a
// later client receives all of them.
#include <atomic>
#include <set>
#include <thread>

#include "ServerFixture.h"

namespace {

std::string figureOf(std::size_t client, std::size_t number) {
    // Lengths vary so that torn or merged lines cannot look whole.
    return cat("cliente ", std::to_string(client), " figura ", std::to_string(number), " ",
               std::string(1 + (client * 7 + number * 13) % 90, static_cast<char>('a' + client % 26)));
}

using Load = ServerFixture;

TEST_F(Load, ThousandClientsSendingAtOnceLoseNothing) {
    constexpr std::size_t clients = 1000, senders = 8, maxFigures = 40;
    constexpr auto sendingTime = 3s;

    std::vector<LineClient> connected;
    for (std::size_t i = 0; i < clients; ++i) connected.push_back(LineClient::greeted(port()));
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n"), clients, 60s));

    // Each sender thread owns every eighth client and sends one figure per
    // client per round until the time or the figures run out.
    std::vector<std::size_t> sent(clients, 0);
    const auto stop = std::chrono::steady_clock::now() + sendingTime;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < maxFigures && std::chrono::steady_clock::now() < stop; ++round)
                for (std::size_t c = t; c < clients; c += senders) {
                    connected[c].send(figureOf(c, round) + (round % 2 ? "\r\n" : "\n"));
                    sent[c] = round + 1;
                }
        });
    for (auto& thread : threads) thread.join();
    std::size_t total = 0;
    for (const std::size_t count : sent) total += count;
    for (auto& client : connected) client.shutdownWrite();
    ASSERT_TRUE(server->waitFor(cat(consoleLine::sessionEnded, "\n"), clients, 120s));

    std::set<std::string> expected;
    for (std::size_t c = 0; c < clients; ++c)
        for (std::size_t n = 0; n < sent[c]; ++n) expected.insert(figureOf(c, n));
    const std::string stored = boardText();
    std::multiset<std::string> found;
    std::size_t torn = 0;
    for (const std::string_view line : splitLines(stored)) {
        if (!expected.contains(std::string(line))) ++torn;
        found.emplace(line);
    }
    EXPECT_TRUE(stored.ends_with("\n"));
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(found.size(), total);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);

    LineClient late = LineClient::greeted(port());
    std::set<std::string> replayed;
    // The whole board, however slowly a busy machine replays it; then nothing.
    while (replayed.size() < expected.size())
        if (auto line = late.readLine(30s))
            replayed.insert(*line);
        else
            break;
    EXPECT_EQ(late.readFor(300ms), "");
    EXPECT_EQ(replayed, expected);
    RecordProperty("figures_sent", static_cast<int>(total));
    std::printf("clients %zu, figures sent %zu, found %zu, torn %zu\n", clients, total, found.size(), torn);
}

}  // namespace
