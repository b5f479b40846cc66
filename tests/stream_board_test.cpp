// A board kept in a Redis stream, served by one server or several, with a
// real redis-server started for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>

#include "RedisServer.h"
#include "harness.h"

namespace {

const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
const std::string followFailed = "Error siguiendo la pizarra.\r\n";
const std::string followingAgain = "Siguiendo la pizarra de nuevo\n";

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string_view line : splitLines(text)) lines.emplace_back(line);
    return lines;
}

// The figures a console shows, in order: the session lines but the
// greetings and the ends of sessions.
std::vector<std::string> printedFigures(const std::string& out) {
    std::vector<std::string> figures;
    for (const std::string& line : linesOf(sessionLines(out)))
        if (line != saludo && line != consoleLine::greetingRight && line != consoleLine::sessionEnded)
            figures.push_back(line);
    return figures;
}

int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

class StreamBoard : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::program().empty()) GTEST_SKIP() << "redis-server is not installed";
        redis = std::make_unique<RedisServer>(redisOptions());
    }
    virtual RedisOptions redisOptions() const { return {}; }

    std::string board(std::string_view query = "") const { return redis->url(key, query); }
    // A server in a directory of its own, listening.
    std::unique_ptr<Server> serve(const std::string& url) {
        dirs.push_back(std::make_unique<TempDir>());
        return Server::listening(dirs.back()->path(), url);
    }
    std::string stored() const { return redis->figures(key); }
    bool storedBecomes(std::string_view expected, Millis limit = 5s) const {
        return eventually([&] { return stored() == expected; }, limit);
    }
    // What a new client of `server` receives as its replay.
    static std::string replayOf(const Server& server, std::size_t bytes) {
        LineClient client = LineClient::greeted(server.port());
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < bytes && std::chrono::steady_clock::now() < deadline) got += client.readFor(50ms);
        return got + client.readFor(300ms);
    }

    std::string key = "board";
    std::unique_ptr<RedisServer> redis;
    std::vector<std::unique_ptr<TempDir>> dirs;
};

TEST_F(StreamBoard, ConsoleShowsTheBoardAsGivenAndTheServerRunsOneThreadMore) {
    auto server = serve(board("timeout=2000"));
    EXPECT_EQ(server->out(),
              cat(consoleLine::port, std::to_string(server->port()), "\n", consoleLine::board, board("timeout=2000"),
                  "\n", consoleLine::workersReady, "\n", consoleLine::listening, "\n"));
    TempDir dir;
    auto fileServer = Server::listening(dir.path(), (dir / "board.pz").string());
    // The pool, the relay, the accept loop and the stop (and a sanitizer's
    // own); and the follower.
    EXPECT_GE(threadsOf(fileServer->pid()), 1003);
    EXPECT_EQ(threadsOf(server->pid()), threadsOf(fileServer->pid()) + 1);
}

TEST_F(StreamBoard, EachFigureIsOneEntryWithItsExactBytesAndTheServerThatAppendedIt) {
    auto server = serve(board());
    LineClient client = LineClient::greeted(server->port());
    client.send(bytes("circulo 1 2\n\nlinea\t3\x1b 4\rpunto\r\ncon\0nul\n"));
    const std::string figures = bytes("circulo 1 2\n\nlinea\t3\x1b 4\npunto\ncon\0nul\n");
    ASSERT_TRUE(storedBecomes(figures)) << stored();
    const auto entries = redis->entries(key);
    ASSERT_EQ(entries.size(), 5u);
    const std::string instance = *entries[0].field("servidor");
    EXPECT_EQ(instance.size(), 16u);
    EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos) << instance;
    for (const auto& entry : entries) {
        ASSERT_EQ(entry.fields.size(), 2u) << entry.id;
        EXPECT_EQ(entry.fields[0].first, "figura") << entry.id;
        EXPECT_EQ(entry.fields[1], std::make_pair(std::string("servidor"), instance)) << entry.id;
    }
    EXPECT_EQ(replayOf(*server, figures.size()), figures);
    EXPECT_NE(server->out().find("con\\x00nul\n"), std::string::npos);
}

// Whole replies of entries this large would cost the server their size for
// every session; pages cut at a byte budget keep every entry whole and in
// order all the same.
TEST_F(StreamBoard, MegabyteFiguresWithNulBytesAreStoredRelayedAndReplayedExactly) {
    auto server = serve(board());
    auto clients = greetedClients(*server, 2);
    std::string sent, expected;
    for (int i = 0; i < 3000; ++i) sent += cat("pequena ", std::to_string(i), "\n");
    for (char c : {'a', 'b', 'c'}) {
        std::string big(1024 * 1024, c);
        for (std::size_t at = 0; at < big.size(); at += 4099) big[at] = '\0';
        sent += big + "\n";
    }
    for (int i = 0; i < 3000; ++i) sent += cat("despues ", std::to_string(i), "\n");
    clients[0].send(sent);
    ASSERT_TRUE(storedBecomes(sent, 20s)) << sameBytes(stored(), sent).message();
    // The sender's batches are relayed newest first: the other client may
    // get some of the figures before the last one, in order, and the last.
    EXPECT_TRUE(receivesNewest(clients[1], "despues 2999", 20s, sent));
    EXPECT_TRUE(sameBytes(replayOf(*server, sent.size()), sent));
    const std::string nuls(1024 * 1024 - 1, '\0');
    clients[0].send(nuls + "\n");
    EXPECT_TRUE(receivesNewest(clients[1], nuls, 20s));
}

// Another program may write the stream too: a figure holding line ends is
// the lines it holds, in the replay and, its last line, as mail; an entry
// without a figure is no figure.
TEST_F(StreamBoard, EntriesOfOtherProgramsAreFiguresFromAnotherServer) {
    auto server = serve(board());
    auto clients = greetedClients(*server, 1);
    redis->command({"XADD", key, "*", "figura", "a\r\nb"});
    EXPECT_EQ(clients[0].readLine(10s), "b");
    redis->command({"XADD", key, "*", "otro", "campo"});
    redis->command({"XADD", key, "*", "autor", "script", "figura", "c\rd", "servidor", "otro"});
    EXPECT_EQ(clients[0].readLine(10s), "d");
    EXPECT_EQ(clients[0].readFor(1200ms), "");
    EXPECT_EQ(replayOf(*server, 8), "a\nb\nc\nd\n");
}

// Each figure reaches every client of every server as mail but its sender,
// once; all servers replay the same bytes, and the stream holds every
// figure once.
TEST_F(StreamBoard, TwoAndThreeServersOnOneKeyHearEachOther) {
    for (const std::size_t count : {2, 3}) {
        key = "board" + std::to_string(count);
        std::vector<std::unique_ptr<Server>> servers;
        std::vector<std::vector<LineClient>> clients;
        for (std::size_t i = 0; i < count; ++i) servers.push_back(serve(board()));
        for (auto& server : servers) clients.push_back(greetedClients(*server, 2));
        std::string all;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t from = 0; from < count; ++from) {
                const std::string figure = cat("figura de ", std::to_string(from), " ronda ", std::to_string(round));
                all += figure + "\n";
                clients[from][0].send(figure + "\n");
                for (std::size_t to = 0; to < count; ++to) {
                    for (std::size_t c = 0; c < 2; ++c) {
                        if (to == from && c == 0) continue;  // its sender
                        EXPECT_EQ(clients[to][c].readLine(10s), figure) << count << " servers, to " << to;
                    }
                }
            }
        }
        EXPECT_TRUE(storedBecomes(all)) << stored();
        std::this_thread::sleep_for(1200ms);  // two pauses of every client
        for (auto& ofServer : clients)
            for (auto& client : ofServer) EXPECT_EQ(client.readFor(20ms), "") << count << " servers";
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(replayOf(*servers[i], all.size()), all) << count << " servers, server " << i;
            std::vector<std::string> own;
            for (int round = 0; round < 2; ++round)
                own.push_back(cat("figura de ", std::to_string(i), " ronda ", std::to_string(round)));
            EXPECT_EQ(printedFigures(servers[i]->out()), own) << count << " servers, server " << i;
        }
    }
}

// However many sessions replay and draw at once, the server holds a few
// connections to Redis, not one a session.
TEST_F(StreamBoard, ManySessionsShareAFewConnections) {
    std::string figures;
    for (int i = 0; i < 200; ++i) figures += cat("figura ", std::to_string(i), "\n");
    redis->command({"XADD", key, "*", "figura", "semilla"});
    auto server = serve(board());
    std::vector<LineClient> clients;
    for (int i = 0; i < 300; ++i) clients.push_back(LineClient::greeted(server->port()));
    for (auto& client : clients) client.send(figures);
    ASSERT_TRUE(eventually(
        [&] {
            return redis->command({"XLEN", key}) == "60001";
        },
        60s))
        << redis->command({"XLEN", key});
    const std::string info = redis->command({"INFO", "clients"});
    const auto at = info.find("connected_clients:");
    ASSERT_NE(at, std::string::npos);
    // The pool's 16, the follower's, and this test's own.
    EXPECT_LE(std::stoi(info.substr(at + 18)), 18) << info;
    EXPECT_EQ(countOf(server->out(), consoleLine::sessionFailed), 0u);
}

// A client that greets on one server while another server's client draws
// gets each figure once: in its replay or as mail.
TEST_F(StreamBoard, GreetingWhileAnotherServerDrawsGetsEachFigureOnce) {
    auto a = serve(board()), b = serve(board());
    auto drawer = greetedClients(*a, 1);
    for (int i = 0; i < 10; ++i) {
        const std::string figure = cat("carrera ", std::to_string(i));
        drawer[0].send(figure + "\n");
        LineClient racer = LineClient::greeted(b->port());
        EXPECT_EQ(countOf(racer.readFor(1200ms), figure + "\n"), 1u) << figure;
    }
}

class ProtectedStreamBoard : public StreamBoard {
protected:
    RedisOptions redisOptions() const override {
        RedisOptions options;
        options.password = "secreto de prueba";
        options.unixSocket = true;
        return options;
    }
};

TEST_F(ProtectedStreamBoard, PasswordComesFromACredentialFileAndTheSocketFormWorks) {
    TempDir credentials;
    writeFile(credentials / "redis", "secreto de prueba\n");
    const std::string passwordFile = "password-file=" + (credentials / "redis").string();
    auto overTcp = serve(board(passwordFile));
    auto overSocket = serve(cat("redis+unix://", redis->socket().string(), "?key=", key, "&", passwordFile));
    auto clients = greetedClients(*overSocket, 1);
    LineClient drawer = LineClient::greeted(overTcp->port());
    drawer.send("por tcp\n");
    EXPECT_EQ(clients[0].readLine(10s), "por tcp");
    EXPECT_TRUE(storedBecomes("por tcp\n"));
    EXPECT_EQ(overTcp->out().find("secreto"), std::string::npos);
}

// Refused at start-up: nothing runs, nothing is printed but the reason.
TEST_F(ProtectedStreamBoard, BoardsThatCannotBeServedFailTheStartUp) {
    TempDir credentials;
    writeFile(credentials / "wrong", "otro\n");
    redis->command({"AUTH", "secreto de prueba"});
    const std::uint16_t nobody = freePort();
    const struct {
        const char* name;
        std::string url;
        const char* says;
    } cases[] = {
        {"wrong password", board("password-file=" + (credentials / "wrong").string()), "WRONGPASS"},
        {"no password", board(), "NOAUTH"},
        {"missing password file", board("password-file=" + (credentials / "missing").string()),
         "No such file or directory"},
        {"nobody listening", cat("redis://127.0.0.1:", std::to_string(nobody), "/board?timeout=1000"),
         "Connection refused"},
    };
    for (const auto& c : cases) {
        dirs.push_back(std::make_unique<TempDir>());
        Server server(dirs.back()->path(), {"0", c.url});
        EXPECT_EQ(server.waitExit(10s), 1) << c.name;
        const std::string out = server.out();
        EXPECT_TRUE(out.starts_with(cat(consoleLine::startFailed, "IOError: "))) << c.name << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(countOf(out, "\n"), 2u) << c.name << ": " << out;  // the message's CR LF and the line's end
    }
}

TEST_F(StreamBoard, KeyHoldingSomethingElseFailsTheStartUp) {
    redis->command({"SET", key, "no soy un stream"});
    dirs.push_back(std::make_unique<TempDir>());
    Server server(dirs.back()->path(), {"0", board()});
    EXPECT_EQ(server.waitExit(10s), 1);
    EXPECT_EQ(server.out(), cat(consoleLine::startFailed, "IOError: redis 127.0.0.1:", std::to_string(redis->port()),
                                " TYPE board: WRONGTYPE: the key holds a string, not a stream\n"));
}

TEST_F(StreamBoard, UrlsThatMustNotBeTakenAreRefusedBeforeAnything) {
    const struct {
        std::string url;
        const char* says;
    } cases[] = {
        {redis->url("0"), "name the database with ?db=0"},
        {cat("redis://pizarra:secreto@127.0.0.1:", std::to_string(redis->port()), "/board"), "password-file=PATH"},
    };
    for (const auto& c : cases) {
        dirs.push_back(std::make_unique<TempDir>());
        Server server(dirs.back()->path(), {"0", c.url});
        EXPECT_EQ(server.waitExit(10s), 1) << c.url;
        EXPECT_EQ(server.out(), "") << c.url;
        EXPECT_NE(server.err().find(c.says), std::string::npos) << c.url << ": " << server.err();
    }
    EXPECT_EQ(redis->command({"EXISTS", "0"}), "0");
}

class DurableStreamBoard : public StreamBoard {
protected:
    RedisOptions redisOptions() const override {
        RedisOptions options;
        options.appendOnly = true;
        return options;
    }
};

// Redis gone: the sessions that need it end with the reason, the others
// go on; the followers report at most once a second and, once Redis is
// back, go on after the last entry they saw; new sessions work again.
TEST_F(DurableStreamBoard, RedisKilledAndRestartedMidRun) {
    auto a = serve(board("timeout=1000")), b = serve(board("timeout=1000"));
    auto onA = greetedClients(*a, 1);
    auto onB = greetedClients(*b, 1);
    onA[0].send("antes\n");
    ASSERT_EQ(onB[0].readLine(10s), "antes");
    const auto killed = std::chrono::steady_clock::now();
    redis->kill();
    ASSERT_TRUE(a->waitFor(followFailed, 1, 10s)) << a->out();
    ASSERT_TRUE(b->waitFor(followFailed, 1, 10s)) << b->out();
    onA[0].send("durante\n");
    ASSERT_TRUE(a->waitFor(consoleLine::sessionFailed, 1, 10s)) << a->out();
    LineClient meanwhile = LineClient::greeted(a->port());
    ASSERT_TRUE(a->waitFor(consoleLine::sessionFailed, 2, 10s)) << a->out();
    // The followers try again with growing waits: they do not spin.
    const Activity before = activityOf(a->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(activityOf(a->pid()).cpuTicks - before.cpuTicks, 20);  // 10% of a core, in 1/100 s ticks
    redis->start();
    redis->command({"XADD", key, "*", "figura", "de otro programa"});
    EXPECT_EQ(onB[0].readLine(10s), "de otro programa");
    ASSERT_TRUE(a->waitFor(followingAgain, 1, 10s)) << a->out();
    ASSERT_TRUE(b->waitFor(followingAgain, 1, 10s)) << b->out();
    const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    for (const Server* server : {a.get(), b.get()})
        EXPECT_LE(static_cast<double>(countOf(server->out(), followFailed)), outage + 1) << server->out();
    EXPECT_NE(a->out().find(cat(consoleLine::sessionFailed, "IOError: redis 127.0.0.1:")), std::string::npos);
    auto again = greetedClients(*a, 1);
    EXPECT_EQ(again[0].readLine(10s), "antes");
    EXPECT_EQ(again[0].readLine(10s), "de otro programa");
    again[0].send("despues\n");
    EXPECT_EQ(onB[0].readLine(10s), "despues");
    EXPECT_TRUE(storedBecomes("antes\nde otro programa\ndespues\n")) << stored();
}

// A Redis that stops answering ends the sessions waiting on it within the
// time limit; once it answers again, so does the board.
TEST_F(StreamBoard, PausedRedisEndsTheSessionsWaitingOnItWithinTheTimeLimit) {
    auto server = serve(board("timeout=500"));
    auto clients = greetedClients(*server, 1);
    redis->pause();
    const auto paused = std::chrono::steady_clock::now();
    clients[0].send("en pausa\n");
    LineClient replaying = LineClient::greeted(server->port());
    ASSERT_TRUE(server->waitFor(consoleLine::sessionFailed, 2, 10s)) << server->out();
    const auto ended = std::chrono::steady_clock::now() - paused;
    redis->resume();
    EXPECT_LT(ended, 500ms + 2s);  // the limit, and room for a busy machine
    EXPECT_EQ(countOf(server->out(), "no answer within 500 ms"), 2u) << server->out();
    // The batch whose reply never came may have been stored all the same:
    // its commands were sent before Redis paused. Never twice.
    auto after = greetedClients(*server, 1);
    after[0].send("despues\n");
    EXPECT_TRUE(eventually([&] { return stored().ends_with("despues\n"); })) << stored();
    EXPECT_TRUE(stored() == "despues\n" || stored() == "en pausa\ndespues\n") << stored();
}

// A stop while Redis does not acknowledge a printed batch cannot keep its
// promise: it says so with status 2, within the stop's 0.8 s.
TEST_F(StreamBoard, StopWhileRedisDoesNotAnswerExitsWithTwo) {
    auto server = serve(board("timeout=5000"));
    auto clients = greetedClients(*server, 1);
    redis->pause();
    clients[0].send("sin respuesta\n");
    ASSERT_TRUE(server->waitFor("sin respuesta\n")) << server->out();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->waitExit(10s), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    redis->resume();
}

// Several clients drawing without a pause when SIGTERM comes: every figure
// printed is in the stream, acknowledged, and the exit status is 0.
TEST_F(StreamBoard, OrderlyStopUnderLoadStoresEveryPrintedFigure) {
    auto server = serve(board());
    std::vector<LineClient> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(LineClient::greeted(server->port()));
    ASSERT_TRUE(server->waitFor(greetingRight, 4));
    std::atomic<bool> sending{true};
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s)
        streams.emplace_back([&, s] {
            try {
                for (int i = 0; sending; ++i)
                    senders[s].send(cat("figura ", std::to_string(s), " ", std::to_string(i), "\n"));
            } catch (const std::exception&) {
                // the server has gone
            }
        });
    ASSERT_TRUE(eventually([&] { return printedFigures(server->out()).size() > 5000; }, 30s));
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    const std::optional<int> status = server->waitExit(10s);
    sending = false;
    for (auto& stream : streams) stream.join();
    EXPECT_TRUE(keptTheStopsPromise(status, printedFigures(server->out()), linesOf(stored())));
}

}  // namespace
