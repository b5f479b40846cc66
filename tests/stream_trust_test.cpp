// A board kept in Redis when Redis does what a hostile deployment would:
// ids that go back, refusals, an id space used up. Each test starts real
// redis-servers of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>

#include "RedisServer.h"
#include "harness.h"

namespace {

const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
const std::string newEra = "Nueva era de la pizarra: ";
const std::string exhausted = "La pizarra ha agotado el ultimo id posible de Redis: ";
const std::string maxId = "18446744073709551615-18446744073709551615";

// An entry id this many milliseconds ahead of this host's clock, as another
// program (or a Redis whose clock runs ahead) would write it.
std::string idAhead(std::chrono::milliseconds ahead) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string((now + ahead).count()) + "-0";
}

class StreamTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::program().empty()) GTEST_SKIP() << "redis-server is not installed";
        redis = std::make_unique<RedisServer>();
        writeFile(credentials / "clave", "clave\n");
    }

    std::string board(std::string_view query = "") const { return redis->url(key, query); }
    // The board as the ACL user `user` (password "clave") sees it.
    std::string boardAs(const std::string& user, const RedisServer& where) const {
        return cat("redis://", user, "@127.0.0.1:", std::to_string(where.port()), "/", key,
                   "?password-file=", (credentials / "clave").string());
    }
    void addUser(const std::string& user, const std::string& rights) const {
        redis->command({"ACL", "SETUSER", user, "reset", "on", ">clave", "~*", "&*", "+@all", rights});
    }
    std::unique_ptr<Server> serve(const std::string& url) {
        dirs.push_back(std::make_unique<TempDir>());
        return Server::listening(dirs.back()->path(), url);
    }
    // A server that must refuse to start: its console.
    std::string refused(const std::string& url) {
        dirs.push_back(std::make_unique<TempDir>());
        Server server(dirs.back()->path(), {"0", url});
        EXPECT_EQ(server.waitExit(15s), 1) << url;
        return server.out();
    }
    std::string stored() const { return redis->figures(key); }
    // A second redis-server, replicating ours and in step with it.
    std::unique_ptr<RedisServer> replicaOf(const RedisServer& primary) const {
        auto replica = std::make_unique<RedisServer>();
        replica->command({"REPLICAOF", "127.0.0.1", std::to_string(primary.port())});
        EXPECT_TRUE(inStep(*replica));
        return replica;
    }
    static bool inStep(const RedisServer& replica) {
        return eventually(
            [&] {
                return replica.command({"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
            },
            20s);
    }

    std::string key = "board";
    TempDir credentials;
    std::unique_ptr<RedisServer> redis;
    std::vector<std::unique_ptr<TempDir>> dirs;
};

// The stream's ids go back under the servers' feet. Before each change,
// another program appends a figure whose id is ahead of every id to come,
// and every client receives it; after it, within one server and across two,
// every figure drawn reaches every other client again, once, and a newcomer
// gets the board in its replay and nothing of it again as mail.
TEST_F(StreamTrust, IdsThatGoBackNeverSilenceTheRelay) {
    std::unique_ptr<RedisServer> replica;
    const struct {
        const char* name;
        std::function<void()> ahead;   // appends the figure "adelantada"
        std::function<void()> change;  // sends the stream's ids back
    } cases[] = {
        {"an id in the future, then the key deleted",
         [&] {
             redis->command({"XADD", key, "9999999999999-0", "figura", "adelantada"});
         },
         [&] {
             redis->command({"DEL", key});
         }},
        {"entries 30 s ahead, then Redis restarted empty on its port",
         [&] {
             redis->command({"XADD", key, idAhead(30s), "figura", "adelantada"});
         },
         [&] {
             redis->kill();
             redis->start();
         }},
        {"a replica that lags promoted on the primary's address",
         [&] {
             replica = replicaOf(*redis);
             ASSERT_TRUE(eventually([&] { return replica->figures(key) == stored(); }, 10s));
             replica->command({"REPLICAOF", "NO", "ONE"});
             redis->command({"XADD", key, idAhead(30s), "figura", "adelantada"});
         },
         [&] {
             redis->command({"REPLICAOF", "127.0.0.1", std::to_string(replica->port())});
             ASSERT_TRUE(inStep(*redis));
             redis->command({"REPLICAOF", "NO", "ONE"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = serve(board("timeout=2000")), b = serve(board("timeout=2000"));
        auto onA = greetedClients(*a, 2);
        auto onB = greetedClients(*b, 1);
        onA[0].send("primera\n");
        ASSERT_EQ(onA[1].readLine(3s), "primera");
        ASSERT_EQ(onB[0].readLine(3s), "primera");
        c.ahead();
        for (LineClient* client : {&onA[0], &onA[1], &onB[0]}) ASSERT_EQ(client->readLine(3s), "adelantada");

        c.change();
        const auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(a->waitFor(newEra, 1, 15s)) << a->out();
        ASSERT_TRUE(b->waitFor(newEra, 1, 15s)) << b->out();
        const auto seen = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - changed);
        std::cout << "[ measured ] " << c.name << ": new era seen on both servers " << seen.count()
                  << " ms after the change\n";

        onA[0].send("tras el cambio en a\n");
        EXPECT_EQ(onA[1].readLine(3s), "tras el cambio en a");
        EXPECT_EQ(onB[0].readLine(3s), "tras el cambio en a");
        onB[0].send("tras el cambio en b\n");
        EXPECT_EQ(onA[0].readLine(3s), "tras el cambio en b");
        EXPECT_EQ(onA[1].readLine(3s), "tras el cambio en b");

        const std::string board = stored();
        EXPECT_TRUE(board.ends_with("tras el cambio en a\ntras el cambio en b\n")) << board;
        LineClient newcomer = LineClient::greeted(b->port());
        std::string replay;
        ASSERT_TRUE(eventually([&] { return (replay += newcomer.readFor(20ms)).size() >= board.size(); }, 10s));
        EXPECT_EQ(replay, board);
        onA[0].send("la ultima\n");
        EXPECT_EQ(newcomer.readFor(1500ms), "la ultima\n");
        EXPECT_EQ(countOf(a->out(), newEra), 1u) << a->out();
        EXPECT_EQ(countOf(b->out(), newEra), 1u) << b->out();
        redis->command({"DEL", key});
    }
}

// Deleting the newest entry leaves the stream's last id where it was: the
// follower looks at the stream after it, and no new era begins.
TEST_F(StreamTrust, DeletingTheNewestEntryIsNoNewEra) {
    auto server = serve(board());
    auto clients = greetedClients(*server, 2);
    clients[0].send("se queda\n");
    ASSERT_EQ(clients[1].readLine(3s), "se queda");
    clients[0].send("se borra\n");
    ASSERT_EQ(clients[1].readLine(3s), "se borra");
    const auto looks = [&] {
        const std::string stats = redis->command({"INFO", "commandstats"});
        const auto at = stats.find("cmdstat_xinfo|stream:calls=");
        return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 27));
    };
    redis->command({"XDEL", key, redis->entries(key).back().id});
    const int before = looks();
    ASSERT_TRUE(eventually([&] { return looks() >= before + 2; }, 10s));
    EXPECT_EQ(countOf(server->out(), newEra), 0u) << server->out();
    clients[0].send("despues\n");
    EXPECT_EQ(clients[1].readLine(3s), "despues");
}

// Refused at start-up, naming the cause, rather than failing every figure
// or every read for as long as the server runs.
TEST_F(StreamTrust, ABoardTheServerCannotReadOrAppendToIsRefusedAtStartUp) {
    std::unique_ptr<RedisServer> replica;
    const struct {
        const char* name;
        std::function<std::string()> prepare;  // the board's URL
        std::vector<std::string> says;         // one of them
    } cases[] = {
        {"a user without XADD",
         [&] {
             addUser("sinxadd", "-xadd");
             return boardAs("sinxadd", *redis);
         },
         {"appends would fail: NOPERM"}},
        {"a user without XRANGE",
         [&] {
             addUser("sinxrange", "-xrange");
             return boardAs("sinxrange", *redis);
         },
         {"XRANGE: NOPERM"}},
        {"a user without XREAD",
         [&] {
             addUser("sinxread", "-xread");
             return boardAs("sinxread", *redis);
         },
         {"XREAD: NOPERM"}},
        {"a user without MULTI",
         [&] {
             addUser("sinmulti", "-multi");
             return boardAs("sinmulti", *redis);
         },
         {"batches would fail: NOPERM"}},
        {"a Redis out of memory that evicts nothing",
         [&] {
             redis->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
             redis->command({"CONFIG", "SET", "maxmemory", "1"});
             return board();
         },
         {"appends would fail: OOM"}},
        {"a replica",
         [&] {
             redis->command({"CONFIG", "SET", "maxmemory", "0"});
             replica = replicaOf(*redis);
             return replica->url(key);
         },
         {"READONLY", "replica"}},
    };
    for (const auto& c : cases) {
        const std::string out = refused(c.prepare());
        EXPECT_TRUE(out.starts_with(cat(consoleLine::startFailed, "IOError: "))) << c.name << ": " << out;
        EXPECT_TRUE(std::any_of(c.says.begin(), c.says.end(),
                                [&](const std::string& says) { return out.find(says) != std::string::npos; }))
            << c.name << ": " << out;
        EXPECT_EQ(out.find("EXECABORT"), std::string::npos) << c.name << ": " << out;
    }
    EXPECT_EQ(redis->command({"EXISTS", key}), "0");  // the probes wrote nothing
}

// A policy that may evict the board is said where the user may read it;
// a least-privilege user, which may not, still serves its board.
TEST_F(StreamTrust, AnEvictingMemoryPolicyIsSaidWhereTheUserMayReadIt) {
    redis->command({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"});
    redis->command({"ACL", "SETUSER", "pizarra", "reset", "on", ">clave", "~" + key, "+xrange", "+xrevrange", "+xread",
                    "+xinfo|stream", "+xadd", "+multi", "+exec", "+type"});
    const std::string warning =
        "Aviso: Redis puede borrar la pizarra para liberar memoria (maxmemory-policy allkeys-lru); use "
        "maxmemory-policy noeviction\n";
    EXPECT_EQ(countOf(serve(board())->out(), warning), 1u);
    auto leastPrivilege = serve(boardAs("pizarra", *redis));
    EXPECT_EQ(countOf(leastPrivilege->out(), "Aviso: "), 0u) << leastPrivilege->out();
    auto clients = greetedClients(*leastPrivilege, 2);
    clients[0].send("con lo justo\n");
    EXPECT_EQ(clients[1].readLine(3s), "con lo justo");
    EXPECT_EQ(stored(), "con lo justo\n");
    redis->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    EXPECT_EQ(countOf(serve(board())->out(), "Aviso: "), 0u);
}

// The policy changed to one that evicts while the server runs: said once,
// as at start-up, and again with the new era an eviction of the board
// begins.
TEST_F(StreamTrust, AnEvictingPolicySetWhileServingIsSaidAndSaidAgainAtANewEra) {
    const std::string warning =
        "Aviso: Redis puede borrar la pizarra para liberar memoria (maxmemory-policy allkeys-lru); use "
        "maxmemory-policy noeviction\n";
    auto server = serve(board());
    auto clients = greetedClients(*server, 1);
    clients[0].send("antes\n");
    ASSERT_TRUE(eventually([&] { return stored() == "antes\n"; }));
    redis->command({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"});
    EXPECT_TRUE(server->waitFor(warning, 1, 30s)) << server->out();
    redis->command({"DEL", key});  // as an eviction would
    EXPECT_TRUE(server->waitFor("Nueva era de la pizarra: la clave board ya no existe", 1, 10s)) << server->out();
    EXPECT_TRUE(server->waitFor(warning, 2, 10s)) << server->out();
    EXPECT_EQ(countOf(server->out(), "Aviso: "), 2u) << server->out();
}

// Refusals that come while the server runs end the session with their own
// cause, never with EXEC's "EXECABORT" alone; figures stored one by one
// when MULTI itself is refused are said so, and relayed.
TEST_F(StreamTrust, AppendsRefusedMidRunNameTheirCause) {
    addUser("pizarra", "+@all");
    auto server = serve(boardAs("pizarra", *redis));
    auto quiet = greetedClients(*server, 1);
    std::unique_ptr<RedisServer> other;
    std::thread script;
    const struct {
        const char* name;
        std::function<void()> refuse, allow;
        std::string says;
        bool stored;
    } cases[] = {
        {"the user loses XADD", [&] { addUser("pizarra", "-xadd"); }, [&] { addUser("pizarra", "+@all"); },
         "NOPERM this user has no permissions to run the 'xadd' command (0 of the batch's 1 figures stored)", false},
        {"Redis out of memory",
         [&] {
             redis->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
             redis->command({"CONFIG", "SET", "maxmemory", "1"});
         },
         [&] {
             redis->command({"CONFIG", "SET", "maxmemory", "0"});
         },
         "OOM command not allowed", false},
        {"the user loses MULTI", [&] { addUser("pizarra", "-multi"); }, [&] { addUser("pizarra", "+@all"); },
         "MULTI refused, the figures sent one by one: NOPERM this user has no permissions to run the 'multi' "
         "command (1 of the batch's 1 figures stored)",
         true},
        {"Redis busy running a script",
         [&] {
             redis->command({"CONFIG", "SET", "busy-reply-threshold", "100"});
             script = std::thread([&] { redis->command({"EVAL", "while true do end", "0"}); });
             ASSERT_TRUE(eventually([&] { return redis->command({"PING"}).starts_with("BUSY"); }, 10s));
         },
         [&] {
             redis->command({"SCRIPT", "KILL"});
             script.join();
         },
         "BUSY Redis is busy running a script", false},
        {"Redis made a replica",
         [&] {
             other = std::make_unique<RedisServer>();
             redis->command({"REPLICAOF", "127.0.0.1", std::to_string(other->port())});
             ASSERT_TRUE(inStep(*redis));
         },
         [&] {
             redis->command({"REPLICAOF", "NO", "ONE"});
         },
         "READONLY", false},
    };
    for (const auto& c : cases) {
        const std::string figure = cat("durante: ", c.name);
        auto drawer = greetedClients(*server, 1);
        c.refuse();
        const std::size_t failures = countOf(server->out(), consoleLine::sessionFailed);
        drawer[0].send(figure + "\n");
        ASSERT_TRUE(server->waitFor(consoleLine::sessionFailed, failures + 1, 10s)) << c.name;
        const std::string out = server->out();
        const std::string failure = out.substr(out.rfind(consoleLine::sessionFailed));
        EXPECT_NE(failure.find(c.says), std::string::npos) << c.name << ": " << failure;
        EXPECT_EQ(failure.find("EXECABORT"), std::string::npos) << c.name << ": " << failure;
        c.allow();
        EXPECT_EQ(stored().find(figure) != std::string::npos, c.stored) << c.name << ": " << stored();
        if (c.stored) {
            EXPECT_EQ(quiet[0].readLine(3s), figure) << c.name;
        }
    }
}

// EXEC's array holds an id for each figure stored and an error for each one
// that was not: a batch whose second figure finds no id left keeps its
// first, which the console's failure counts and the other clients receive.
TEST_F(StreamTrust, ABatchStoredInPartIsRelayedAsFarAsItWasStored) {
    auto server = serve(board());
    auto clients = greetedClients(*server, 2);
    redis->command({"XADD", key, "18446744073709551615-18446744073709551614", "figura", "casi"});
    ASSERT_EQ(clients[1].readLine(3s), "casi");
    clients[0].send("cabe\nno cabe\n");
    ASSERT_TRUE(server->waitFor(consoleLine::sessionFailed, 1, 10s)) << server->out();
    EXPECT_NE(server->out().find("exhausted the last possible ID, unable to add more items (1 of the batch's 2 "
                                 "figures stored)"),
              std::string::npos)
        << server->out();
    EXPECT_EQ(clients[1].readLine(3s), "cabe");
    EXPECT_EQ(stored(), "casi\ncabe\n");
}

// Once the stream holds the largest id there is, no append can work: that
// is said once, with what to do, and doing it brings the board back.
TEST_F(StreamTrust, AnExhaustedIdIsSaidOnceWithWhatToDo) {
    auto server = serve(board());
    auto clients = greetedClients(*server, 1);
    redis->command({"XADD", key, "*", "figura", "normal"});
    ASSERT_EQ(clients[0].readLine(3s), "normal");
    const std::string newest = redis->entries(key).back().id;
    redis->command({"XADD", key, maxId, "figura", "la mayor"});
    ASSERT_EQ(clients[0].readLine(3s), "la mayor");
    for (std::size_t i = 1; i <= 3; ++i) {
        auto drawer = greetedClients(*server, 1);
        drawer[0].send("sin id\n");
        ASSERT_TRUE(server->waitFor(consoleLine::sessionFailed, i, 10s)) << server->out();
    }
    const std::string advice =
        cat(exhausted, "haga XDEL ", key, " ", maxId, " y luego XSETID ", key, " ", newest, "\n");
    EXPECT_EQ(countOf(server->out(), advice), 1u) << server->out();
    EXPECT_EQ(countOf(server->out(), exhausted), 1u) << server->out();

    redis->command({"XDEL", key, maxId});
    EXPECT_EQ(redis->command({"XSETID", key, newest}), "OK");
    ASSERT_TRUE(server->waitFor(newEra, 1, 10s)) << server->out();
    auto drawer = greetedClients(*server, 1);
    drawer[0].send("de nuevo\n");
    EXPECT_EQ(clients[0].readLine(3s), "de nuevo");
    EXPECT_EQ(stored(), "normal\nde nuevo\n");
}

// A connection that fails while it is made (refused, AUTH refused, no
// answer) is freed like any other: sessions that fail on a Redis that is
// gone cost no descriptor each.
TEST_F(StreamTrust, ConnectionsThatFailToOpenLeaveNoDescriptorBehind) {
    auto server = serve(board("timeout=500"));
    const auto descriptors = [&] {
        return std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = descriptors();
    redis->kill();
    for (int i = 0; i < 40; ++i) LineClient::greeted(server->port());
    ASSERT_TRUE(server->waitFor(consoleLine::sessionFailed, 40, 20s)) << server->out();
    EXPECT_TRUE(eventually([&] { return descriptors() <= before + 2; }, 10s)) << descriptors() << " vs " << before;
}

// A copy reads its source and appends to its target: a replica is a source
// like any other, and a target the user may not append to is refused before
// anything is read.
TEST_F(StreamTrust, ACopyChecksOnlyWhatItDoesWithEachBoard) {
    redis->command({"XADD", key, "*", "figura", "de la replica"});
    auto replica = replicaOf(*redis);
    ASSERT_TRUE(eventually([&] { return replica->figures(key) == "de la replica\n"; }, 10s));
    addUser("sinxadd", "-xadd");
    const auto copy = [&](const std::string& from, const std::string& to) {
        ChildOptions options;
        options.workingDirectory = credentials.path();
        options.errFile = credentials / "copy-err";
        options.outFile = credentials / "copy-out";
        ChildProcess child({PIZARRA_BOARD_BIN, "copy", from, to}, options);
        const int status = child.waitExit(30s).value_or(-1);
        return std::make_pair(status, readFile(options.errFile));
    };
    const auto fromReplica = copy(replica->url(key), (credentials / "copia.pz").string());
    EXPECT_EQ(fromReplica.first, 0) << fromReplica.second;
    EXPECT_EQ(readFile(credentials / "copia.pz"), "de la replica\n");
    key = "otra";
    const auto toRefused = copy((credentials / "copia.pz").string(), boardAs("sinxadd", *redis));
    EXPECT_EQ(toRefused.first, 1);
    EXPECT_NE(toRefused.second.find("appends would fail: NOPERM"), std::string::npos) << toRefused.second;
    EXPECT_EQ(redis->command({"EXISTS", "otra"}), "0");
}

}  // namespace
