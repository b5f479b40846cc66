// A board on a Redis primary with a replica: the role every connection
// checks, batches that wait for the replica, and, with three sentinels,
// servers that follow a failover without a restart. Every redis-server and
// redis-sentinel is started by the test on a free loopback port.
#include <gtest/gtest.h>

#include <fstream>

#include "ChildProcess.h"
#include "RedisServer.h"
#include "Sentinel.h"
#include "harness.h"

namespace {

const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
const std::string followFailed = "Error siguiendo la pizarra.\r\n";
constexpr std::string_view failoverSeen = "Conmutacion por error vista: ";
constexpr std::string_view newPrimary = "Nuevo primario: ";

int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Reads until `figure` comes, passing over the others.
bool receives(LineClient& client, std::string_view figure, Millis limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        const auto line = client.readLine(std::chrono::ceil<Millis>(deadline - now));
        if (!line) return false;
        if (*line == figure) return true;
    }
    return false;
}

class Replication : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::program().empty()) GTEST_SKIP() << "redis-server is not installed";
        primary = std::make_unique<RedisServer>();
        RedisOptions options;
        options.more = {"--replicaof", "127.0.0.1", std::to_string(primary->port())};
        replica = std::make_unique<RedisServer>(options);
        ASSERT_TRUE(eventually([&] { return replica->replicating(); }, 20s));
    }

    std::unique_ptr<Server> serve(const std::string& url) {
        dirs.push_back(std::make_unique<TempDir>());
        return Server::listening(dirs.back()->path(), url);
    }
    // A server that is to fail its start-up: its exit status and console.
    std::pair<std::optional<int>, std::string> startFailing(const std::string& url) {
        dirs.push_back(std::make_unique<TempDir>());
        Server server(dirs.back()->path(), {"0", url});
        const auto status = server.waitExit(20s);
        return {status, server.out()};
    }
    // Whether a figure sent by a new client of `from` reaches a new client
    // of `to`.
    static bool relayedBetween(Server& from, Server& to, const std::string& figure) {
        const std::size_t waiting = waitingSessions(to.pid());
        LineClient receiver = LineClient::greeted(to.port());
        if (!moreSessionsWait(to.pid(), waiting)) return false;  // its replay done
        LineClient sender = LineClient::greeted(from.port());
        sender.send(figure + "\n");
        return receives(receiver, figure, 3s);
    }
    std::string address(const RedisServer& redis) const { return cat("127.0.0.1:", std::to_string(redis.port())); }

    std::string key = "board";
    std::unique_ptr<RedisServer> primary, replica;
    std::vector<std::unique_ptr<TempDir>> dirs;
};

// HELLO 2 says the role to every user; ROLE, where allowed, names the
// primary to point at instead.
TEST_F(Replication, StartUpRefusesAReplicaNamingItsPrimaryWhereRoleIsAllowed) {
    // Only what a board needs: no HELLO, no ROLE, no INFO.
    replica->command({"ACL", "SETUSER", "limitado", "on", ">clave", "~*", "-@all", "+xadd", "+xrange", "+xrevrange",
                      "+xread", "+type", "+multi", "+exec", "+ping"});
    TempDir credentials;
    writeFile(credentials / "clave", "clave\n");
    const struct {
        const char* name;
        std::string url;
        std::string says;
    } cases[] = {
        {"default user", replica->url(key), cat("a replica of ", address(*primary), ", not a primary")},
        {"user without ROLE",
         cat("redis://limitado@", address(*replica), "/board?password-file=", (credentials / "clave").string()),
         "a replica, not a primary"},
    };
    for (const auto& c : cases) {
        const auto [status, out] = startFailing(c.url);
        EXPECT_EQ(status, 1) << c.name;
        EXPECT_TRUE(out.starts_with(cat(consoleLine::startFailed, "IOError: redis ", address(*replica), " HELLO: ")))
            << c.name << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    }
    EXPECT_EQ(replica->command({"EXISTS", key}), "0");
}

// A primary demoted under a running server: the connections made after it
// check the role again, the sessions end saying so, and so does the
// follower; nothing is written to the demoted one.
TEST_F(Replication, AServerLeavesARedisThatBecameAReplica) {
    auto server = serve(primary->url(key, "timeout=1000"));
    LineClient first = LineClient::greeted(server->port());
    first.send("antes\n");
    ASSERT_TRUE(eventually([&] { return primary->figures(key) == "antes\n"; }));
    replica->command({"REPLICAOF", "NO", "ONE"});
    primary->command({"REPLICAOF", "127.0.0.1", std::to_string(replica->port())});
    const std::string refused = cat("a replica of ", address(*replica), ", not a primary");
    for (int i = 0; i < 5 && server->out().find(cat(consoleLine::sessionFailed, "IOError: redis ", address(*primary),
                                                    " HELLO: ", refused)) == std::string::npos;
         ++i) {
        LineClient client = LineClient::greeted(server->port());
        client.send(cat("despues ", std::to_string(i), "\n"));
        client.readFor(500ms);
    }
    EXPECT_NE(
        server->out().find(cat(consoleLine::sessionFailed, "IOError: redis ", address(*primary), " HELLO: ", refused)),
        std::string::npos)
        << server->out();
    EXPECT_TRUE(server->waitFor(cat(followFailed, "IOError: redis ", address(*primary), " HELLO: ", refused), 1, 10s))
        << server->out();
    EXPECT_EQ(replica->figures(key), "antes\n");
}

// Acknowledged means on the replica too; a batch the replica did not
// confirm in time ends its session with the reason, is never sent again,
// and stays stored on the primary.
TEST_F(Replication, WaitThatFallsShortEndsTheSessionAndTheBatchIsStoredOnce) {
    auto server = serve(primary->url(key, "timeout=1000&wait=1"));
    LineClient sender = LineClient::greeted(server->port());
    LineClient receiver = LineClient::greeted(server->port());
    ASSERT_TRUE(server->waitFor(greetingRight, 2));
    ASSERT_TRUE(moreSessionsWait(server->pid(), 0, 2));
    sender.send("con replica\n");
    EXPECT_TRUE(receives(receiver, "con replica"));
    replica->pause();
    sender.send("sin replica\n");
    EXPECT_TRUE(server->waitFor(cat(consoleLine::sessionFailed, "IOError: redis ", address(*primary),
                                    " WAIT: only 0 of the 1 replicas asked for had the batch within "),
                                1, 10s))
        << server->out();
    EXPECT_EQ(receiver.readFor(1500ms), "");  // never relayed as acknowledged
    EXPECT_EQ(primary->figures(key), "con replica\nsin replica\n");
    replica->resume();
    const std::size_t waiting = waitingSessions(server->pid());
    LineClient again = LineClient::greeted(server->port());
    ASSERT_TRUE(moreSessionsWait(server->pid(), waiting));
    again.send("de vuelta\n");
    EXPECT_TRUE(receives(receiver, "de vuelta"));
    EXPECT_TRUE(eventually([&] { return replica->figures(key) == "con replica\nsin replica\nde vuelta\n"; }))
        << replica->figures(key);
}

// More replicas asked for than the primary has would end every session at
// its first batch: refused at start-up, naming the ones it has.
TEST_F(Replication, WaitForMoreReplicasThanThePrimaryHasFailsTheStartUp) {
    const auto [status, out] = startFailing(primary->url(key, "timeout=1000&wait=2"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, cat(consoleLine::startFailed, "IOError: redis ", address(*primary),
                       ": wait=2 but the primary has 1 replica (", address(*replica), ")\n"));
    EXPECT_EQ(primary->command({"EXISTS", key}), "0");
}

// A primary that bounds what it takes without a replica: with its replica
// away past the lag allowed, appends are refused and stored nowhere, and
// they work again once the replica is back.
TEST_F(Replication, MinReplicasToWriteRefusesAppendsWhileTheReplicaIsAway) {
    primary->command({"CONFIG", "SET", "min-replicas-to-write", "1"});
    primary->command({"CONFIG", "SET", "min-replicas-max-lag", "1"});
    auto server = serve(primary->url(key, "timeout=1000"));
    LineClient receiver = LineClient::greeted(server->port());
    replica->pause();
    ASSERT_TRUE(eventually(
        [&] {
            return primary->command({"INFO", "replication"}).find("min_slaves_good_slaves:0") != std::string::npos;
        },
        10s));
    LineClient sender = LineClient::greeted(server->port());
    sender.send("sin replica\n");
    EXPECT_TRUE(server->waitFor(consoleLine::sessionFailed, 1, 10s)) << server->out();
    EXPECT_EQ(primary->figures(key), "");
    replica->resume();
    ASSERT_TRUE(eventually(
        [&] {
            return primary->command({"INFO", "replication"}).find("min_slaves_good_slaves:1") != std::string::npos;
        },
        10s));
    LineClient again = LineClient::greeted(server->port());
    again.send("con replica\n");
    EXPECT_TRUE(receives(receiver, "con replica"));
    EXPECT_EQ(primary->figures(key), "con replica\n");
}

// One primary, one replica and three sentinels that take the primary for
// down after a second without an answer.
class SentinelBoard : public Replication {
protected:
    void SetUp() override {
        Replication::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (Sentinel::program().empty()) GTEST_SKIP() << "redis-sentinel is not installed";
        SentinelOptions options;
        options.primaryPort = primary->port();
        sentinels.emplace(options, 3);
        ASSERT_TRUE(sentinels->agree(1, 60s)) << "the sentinels never knew each other and the replica";
    }

    std::string sentinelList() const { return sentinels->addresses(); }
    std::string board(std::string_view query, std::string_view master = "pizarra") const {
        return cat("redis+sentinel://", sentinelList(), "/", master, "/", key, "?", query);
    }
    // The same failover as each server's console says it.
    void expectFailoverSaid(const Server& server) const {
        EXPECT_TRUE(server.waitFor(cat(failoverSeen, "pizarra, antes en ", address(*primary), "\n"), 1, 10s))
            << server.out();
        EXPECT_TRUE(server.waitFor(cat(newPrimary, address(*replica), "\n"), 1, 10s)) << server.out();
        EXPECT_EQ(countOf(server.out(), failoverSeen), 1u) << server.out();
    }

    std::optional<Sentinels> sentinels;
};

TEST_F(SentinelBoard, TheServerWritesWhereTheSentinelsSayPassingOverOnesThatAreGone) {
    const std::uint16_t nobody = freePort();
    const std::string url = cat("redis+sentinel://127.0.0.1:", std::to_string(nobody), ",", sentinelList(), "/pizarra/",
                                key, "?timeout=1000");
    auto server = serve(url);
    EXPECT_TRUE(server->waitFor(cat(consoleLine::board, url, "\n")));
    // The listener starts on the sentinel that answered, saying nothing of
    // the one that is gone.
    EXPECT_TRUE(eventually(
        [&] {
            return (*sentinels)[0].command({"CLIENT", "LIST"}).find(" sub=1 ") != std::string::npos;
        },
        10s));
    EXPECT_EQ(server->out().find("Sentinel"), std::string::npos) << server->out();
    LineClient client = LineClient::greeted(server->port());
    client.send("por sentinel\n");
    EXPECT_TRUE(eventually([&] { return primary->figures(key) == "por sentinel\n"; })) << primary->figures(key);
    // The pool, the relay, the accept loop, the follower, and the listener
    // of failovers.
    auto plain = serve(primary->url(key));
    EXPECT_EQ(threadsOf(server->pid()), threadsOf(plain->pid()) + 1);
}

// A sentinel with a password of its own, watching the same primary.
TEST_F(SentinelBoard, ASentinelsPasswordComesFromItsFile) {
    SentinelOptions options;
    options.primaryPort = primary->port();
    options.password = "clave-de-centinela";
    const Sentinel guarded(options);
    TempDir credentials;
    writeFile(credentials / "centinela", "clave-de-centinela\n");
    writeFile(credentials / "otra", "otra\n");
    const std::string at = cat("redis+sentinel://127.0.0.1:", std::to_string(guarded.port()), "/pizarra/", key,
                               "?timeout=1000&sentinel-password-file=");
    auto server = serve(at + (credentials / "centinela").string());
    LineClient client = LineClient::greeted(server->port());
    client.send("con clave\n");
    EXPECT_TRUE(eventually([&] { return primary->figures(key) == "con clave\n"; })) << primary->figures(key);
    const auto [status, out] = startFailing(at + (credentials / "otra").string());
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("WRONGPASS"), std::string::npos) << out;
}

// A sentinel with a stale view, asked first: it names a replica, or an
// address nobody listens on. The others outvote it, and the server serves
// the primary most of them name.
TEST_F(SentinelBoard, AStaleSentinelAskedFirstIsOutvoted) {
    const struct {
        const char* name;
        std::uint16_t port;
    } cases[] = {{"a replica", replica->port()}, {"an address that is gone", freePort()}};
    std::string drawn;
    for (const auto& c : cases) {
        SentinelOptions options;
        options.primaryPort = c.port;
        options.quorum = 4;  // never a failover of its own
        const Sentinel stale(options);
        ASSERT_EQ(stale.command({"SENTINEL", "get-master-addr-by-name", "pizarra"}),
                  cat("127.0.0.1 ", std::to_string(c.port)));
        auto server = serve(cat("redis+sentinel://127.0.0.1:", std::to_string(stale.port()), ",", sentinelList(),
                                "/pizarra/", key, "?timeout=1000"));
        LineClient client = LineClient::greeted(server->port());
        const std::string figure = cat("pese a ", c.name);
        client.send(figure + "\n");
        drawn += figure + "\n";
        EXPECT_TRUE(eventually([&] { return primary->figures(key) == drawn; })) << c.name << ": " << server->out();
        EXPECT_EQ(server->out().find("Error"), std::string::npos) << c.name << ": " << server->out();
    }
}

// The board tool takes the same URL: the copy goes to the primary the
// sentinels name, each batch on the replica too with wait=1, and back.
TEST_F(SentinelBoard, TheBoardToolCopiesToAndFromThePrimaryTheSentinelsName) {
    TempDir work;
    writeFile(work / "aula.pz", "uno\ndos\ntres\n");
    const auto copy = [&](const std::string& from, const std::string& to) {
        ChildOptions options;
        options.workingDirectory = work.path();
        options.errFile = work / "stderr";
        ChildProcess child({PIZARRA_BOARD_BIN, "copy", from, to}, options);
        return child.waitExit(60s).value_or(-1);
    };
    EXPECT_EQ(copy("aula.pz", board("timeout=1000&wait=1")), 0) << readFile(work / "stderr");
    EXPECT_EQ(primary->figures(key), "uno\ndos\ntres\n");
    EXPECT_EQ(replica->figures(key), "uno\ndos\ntres\n");
    EXPECT_EQ(copy(board("timeout=1000"), "vuelta.pz"), 0) << readFile(work / "stderr");
    EXPECT_EQ(readFile(work / "vuelta.pz"), "uno\ndos\ntres\n");
}

TEST_F(SentinelBoard, StartUpFailsWhenNoSentinelNamesThePrimary) {
    const std::uint16_t nobody = freePort();
    const struct {
        const char* name;
        std::string url;
        std::string says;
    } cases[] = {
        {"unknown master", board("timeout=1000", "otro"), "it knows no master named otro"},
        {"no sentinel listening", cat("redis+sentinel://127.0.0.1:", std::to_string(nobody), "/pizarra/board"),
         "Connection refused"},
    };
    for (const auto& c : cases) {
        const auto [status, out] = startFailing(c.url);
        EXPECT_EQ(status, 1) << c.name;
        EXPECT_TRUE(out.starts_with(cat(consoleLine::startFailed, "IOError: Sentinel get-master-addr-by-name ")))
            << c.name << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    }
}

// The primary killed while clients of two servers draw: once the sentinels
// have promoted the replica, new sessions, their appends and both
// followers are on it, with no restart; the figures stored before the kill
// are there too, each once.
TEST_F(SentinelBoard, AfterAFailoverSessionsAppendsAndFollowersGoToTheNewPrimary) {
    auto a = serve(board("timeout=1000"));
    auto b = serve(board("timeout=1000"));
    LineClient fromA = LineClient::greeted(a->port());
    LineClient toB = LineClient::greeted(b->port());
    ASSERT_TRUE(b->waitFor(greetingRight));
    ASSERT_TRUE(moreSessionsWait(a->pid(), 0) && moreSessionsWait(b->pid(), 0));
    fromA.send("antes\n");
    ASSERT_TRUE(receives(toB, "antes"));
    SwitchWatch watch((*sentinels)[0].port());
    LineClient alsoFromB = LineClient::greeted(b->port());
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += cat("rafaga ", std::to_string(i), "\n");
    fromA.trySend(burst);
    alsoFromB.trySend(burst);
    primary->kill();
    fromA.trySend("tras matar\n");
    const auto switched = watch.next(60s);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->message, cat("pizarra 127.0.0.1 ", std::to_string(primary->port()), " 127.0.0.1 ",
                                     std::to_string(replica->port())));
    expectFailoverSaid(*a);
    expectFailoverSaid(*b);
    bool aToB = false, bToA = false;
    for (int i = 0; i < 10 && !(aToB && bToA); ++i) {
        if (!aToB) aToB = relayedBetween(*a, *b, cat("despues de a ", std::to_string(i)));
        if (!bToA) bToA = relayedBetween(*b, *a, cat("despues de b ", std::to_string(i)));
    }
    EXPECT_TRUE(aToB && bToA) << a->out() << b->out();
    const std::string stored = replica->figures(key);
    EXPECT_EQ(countOf(stored, "antes\n"), 1u) << stored;
    EXPECT_EQ(countOf(stored, "despues de a "), 1u) << stored;
    EXPECT_EQ(countOf(stored, "despues de b "), 1u) << stored;
    for (int i = 0; i < 50; ++i) EXPECT_LE(countOf(stored, cat("rafaga ", std::to_string(i), "\n")), 2u) << i;
}

// The sentinel the listener hears from goes away: the console says so
// once, the listener takes the next one, and a failover announced there is
// followed all the same.
TEST_F(SentinelBoard, TheListenerMovesToTheNextSentinelWhenItsOwnGoesAway) {
    auto server = serve(board("timeout=1000"));
    const std::string lost =
        cat("Error escuchando a Sentinel.\r\nIOError: redis 127.0.0.1:", std::to_string((*sentinels)[0].port()),
            " SUBSCRIBE: ");
    // The listener subscribed first.
    ASSERT_TRUE(eventually(
        [&] {
            return (*sentinels)[0].command({"CLIENT", "LIST"}).find(" sub=1 ") != std::string::npos;
        },
        10s));
    sentinels->stop(0);
    EXPECT_TRUE(server->waitFor(lost, 1, 10s)) << server->out();
    EXPECT_TRUE(server->waitFor("Escuchando a Sentinel de nuevo\n", 1, 10s)) << server->out();
    SwitchWatch watch((*sentinels)[0].port());
    primary->kill();
    ASSERT_TRUE(watch.next(60s));
    expectFailoverSaid(*server);
    EXPECT_EQ(countOf(server->out(), "Error escuchando a Sentinel."), 1u) << server->out();
    LineClient receiver = LineClient::greeted(server->port());
    ASSERT_TRUE(moreSessionsWait(server->pid(), 0));
    bool stored = false;
    for (int i = 0; i < 10 && !stored; ++i) {
        LineClient sender = LineClient::greeted(server->port());
        sender.send(cat("tras el cambio ", std::to_string(i), "\n"));
        stored = receives(receiver, cat("tras el cambio ", std::to_string(i)), 3s);
    }
    EXPECT_TRUE(stored) << server->out();
}

// With wait=1 an acknowledged figure is on the replica before its session
// reads on: all of them survive the primary's loss. The new primary has no
// replica left, so appends wait until the old one, started again, is its
// replica. The sentinels would make it one too, but only after two of their
// 10 s INFO rounds; the test makes it one at once, as an operator would.
TEST_F(SentinelBoard, WithWaitEveryAcknowledgedFigureIsOnTheNewPrimary) {
    auto a = serve(board("timeout=1000&wait=1"));
    auto b = serve(board("timeout=1000&wait=1"));
    std::vector<LineClient> senders, receivers;
    for (Server* server : {a.get(), b.get()}) {
        senders.push_back(LineClient::greeted(server->port()));
        receivers.push_back(LineClient::greeted(server->port()));
        ASSERT_TRUE(server->waitFor(greetingRight, 2));
        ASSERT_TRUE(moreSessionsWait(server->pid(), 0, 2));
    }
    std::vector<std::string> acknowledged;
    for (int round = 0; round < 5; ++round) {
        for (std::size_t s = 0; s < senders.size(); ++s) {
            const std::string figure = cat("figura ", std::to_string(s), " ", std::to_string(round));
            senders[s].send(figure + "\n");
            // Relayed on its own server only once acknowledged.
            ASSERT_TRUE(receives(receivers[s], figure)) << figure;
            acknowledged.push_back(figure);
        }
    }
    SwitchWatch watch((*sentinels)[0].port());
    senders[0].trySend("en vuelo\n");
    primary->kill();
    ASSERT_TRUE(watch.next(60s));
    const std::string stored = replica->figures(key);
    for (const std::string& figure : acknowledged) EXPECT_EQ(countOf(stored, figure + "\n"), 1u) << figure;
    expectFailoverSaid(*a);
    primary->start();
    primary->command({"REPLICAOF", "127.0.0.1", std::to_string(replica->port())});
    // On a busy machine the sentinels may take the new primary for down and
    // fail over once more, back to the old one: either way, one replicates
    // the other.
    ASSERT_TRUE(eventually([&] { return primary->replicating() || replica->replicating(); }, 60s));
    bool relayed = false;
    for (int i = 0; i < 10 && !relayed; ++i)
        relayed = relayedBetween(*a, *b, cat("con la nueva replica ", std::to_string(i)));
    EXPECT_TRUE(relayed) << a->out();
}

}  // namespace
