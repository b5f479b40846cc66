// The bridge's source for a board kept in a Redis stream, against a real
// redis-server started for each test: the whole stream, then every entry
// appended, reaches an Oyente on the event loop's thread, in order, once,
// through eras, restarts and failovers.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "FuenteRedis.h"
#include "RedisContext.h"
#include "RedisServer.h"
#include "Sentinel.h"
#include "common/IOError.h"
#include "harness.h"

namespace web {

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

void append(RedisServer& redis, const std::string& key, const std::string& figure) {
    redis.command({"XADD", key, "*", "figura", figure});
}

// Deletes the stream once Redis's clock has passed its newest id: the key
// made anew then begins with ids of its own.
void deleteStream(RedisServer& redis, const std::string& key) {
    const std::uint64_t newest = std::stoull(redis.entries(key).back().id);
    ASSERT_TRUE(eventually([&] {
        const std::string time = redis.command({"TIME"});  // "<s> <us>"
        const auto space = time.find(' ');
        return std::stoull(time.substr(0, space)) * 1000 + std::stoull(time.substr(space + 1)) / 1000 > newest;
    }));
    redis.command({"DEL", key});
}

// What an Oyente is told, all of it checked to come on the thread that runs
// the event loop.
class Recorder : public Oyente {
public:
    void lineas(std::string_view whole) override {
        onLoop();
        if (whole.empty() || whole.back() != '\n') brokenLine = true;
        board.append(whole);
        pieces.push_back(whole.size());
    }
    void nuevaEra(std::string_view why) override {
        onLoop();
        board.clear();
        pieces.clear();
        eras.emplace_back(why);
    }
    void alDia() override {
        onLoop();
        ++upToDate;
    }

    std::string board;                // every line since the last era
    std::vector<std::size_t> pieces;  // the size of each call since then
    std::vector<std::string> eras;
    int upToDate = 0;
    bool brokenLine = false;  // a call that did not end at a line end
    bool offLoop = false;     // a call on another thread

private:
    void onLoop() {
        if (std::this_thread::get_id() != loop) offLoop = true;
    }
    const std::thread::id loop = std::this_thread::get_id();
};

// The event loop is run by the test's own thread, a step at a time, while
// it waits for a state.
class StreamSource : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::program().empty()) GTEST_SKIP() << "redis-server is not installed";
        redis = std::make_unique<RedisServer>(redisOptions());
    }
    virtual RedisOptions redisOptions() const { return {}; }

    std::unique_ptr<Fuente> follow(Recorder& recorder, const std::string& url) {
        auto source = fuenteRedis(io, url);
        source->empezar(recorder);
        return source;
    }
    std::unique_ptr<Fuente> follow(Recorder& recorder) { return follow(recorder, redis->url(key, "timeout=1000")); }
    // Runs the event loop until `condition` holds.
    template <typename Condition>
    bool comes(Condition condition, Millis limit = 20s) {
        return eventually(
            [&] {
                io.poll();
                return condition();
            },
            limit);
    }
    void add(const std::string& figure, const std::string& where = {}) {
        append(*redis, where.empty() ? key : where, figure);
    }
    // A marker appended last and awaited: whatever came twice or out of
    // order has come before it.
    ::testing::AssertionResult endsExactly(Recorder& recorder, const std::string& expected) {
        add("fin");
        if (!comes([&] { return recorder.board.ends_with("fin\n"); })) return sameBytes(recorder.board, expected);
        return sameBytes(recorder.board, expected + "fin\n");
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::string key = "board";
    std::unique_ptr<RedisServer> redis;
};

struct LineCase {
    const char* name;
    std::string figure;
    std::string lines;
};
const LineCase lineCases[] = {
    {"a plain figure", "punto 1 1", "punto 1 1\n"},
    {"CR LF inside", "a\r\nb", "a\nb\n"},
    {"a CR inside", "c\rd", "c\nd\n"},
    {"an LF inside", "g\nh", "g\nh\n"},
    {"an LF at its end", "e\n", "e\n\n"},
    {"a CR at its end", "f\r", "f\n"},
    {"empty", "", "\n"},
    {"NUL bytes", bytes("con\0nul"), bytes("con\0nul\n")},
};

TEST_F(StreamSource, TheWholeStreamThenEveryEntryAppendedAsTheLinesItHolds) {
    std::string expected;
    for (const LineCase& c : lineCases) {
        add(c.figure);
        expected += c.lines;
    }
    redis->command({"XADD", key, "*", "otro", "campo"});  // no figure
    redis->command({"XADD", key, "*", "figura", "primera", "figura", "segunda"});
    expected += "primera\n";
    Recorder recorder;
    const auto source = follow(recorder);
    ASSERT_TRUE(comes([&] { return recorder.upToDate == 1; }));
    EXPECT_TRUE(sameBytes(recorder.board, expected));
    for (const LineCase& c : lineCases) {
        add(c.figure);
        expected += c.lines;
        EXPECT_TRUE(comes([&] { return recorder.board.size() >= expected.size(); })) << c.name;
        EXPECT_TRUE(sameBytes(recorder.board, expected)) << c.name;
    }
    EXPECT_TRUE(endsExactly(recorder, expected));
    EXPECT_EQ(source->nombre(), redis->url(key, "timeout=1000"));
    EXPECT_EQ(recorder.upToDate, 1);
    EXPECT_TRUE(recorder.eras.empty());
    EXPECT_FALSE(recorder.brokenLine);
    EXPECT_FALSE(recorder.offLoop);
}

// Few calls, each of many lines: the stream held before in pieces of about
// a mebibyte, each reply after it in one.
TEST_F(StreamSource, WhatTheStreamHeldComesInMebibytePiecesAndEachReplyInOneCall) {
    const RedisContext context = connectTo("127.0.0.1", redis->port(), 10s);
    ASSERT_TRUE(context);
    const std::string figure(1023, 'x');
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string numbered = std::to_string(i) + figure.substr(std::to_string(i).size());
        ASSERT_TRUE(run(context.get(), {"XADD", key, "*", "figura", numbered}));
        expected += numbered + "\n";
    }
    Recorder recorder;
    const auto source = follow(recorder);
    ASSERT_TRUE(comes([&] { return recorder.upToDate == 1; }, 60s));
    ASSERT_TRUE(sameBytes(recorder.board, expected));
    ASSERT_GE(recorder.pieces.size(), 2u);
    EXPECT_LE(recorder.pieces.size(), 3u);
    for (std::size_t i = 0; i + 1 < recorder.pieces.size(); ++i) {
        EXPECT_GE(recorder.pieces[i], mebibyte) << i;
        EXPECT_LE(recorder.pieces[i], mebibyte + 1024) << i;
    }
    // Stored together, read in two replies of at most 1000 entries.
    const std::size_t before = recorder.pieces.size();
    ASSERT_TRUE(run(context.get(), {"MULTI"}));
    for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(run(context.get(), {"XADD", key, "*", "figura", "junta " + std::to_string(i)}));
        expected += "junta " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(run(context.get(), {"EXEC"}));
    EXPECT_TRUE(comes([&] { return recorder.board.size() >= expected.size(); }));
    EXPECT_TRUE(sameBytes(recorder.board, expected));
    EXPECT_EQ(recorder.pieces.size(), before + 2);
    EXPECT_FALSE(recorder.brokenLine);
}

// A stream that is not the one read so far: the lines passed are gone, and
// the stream as it now is comes whole, then what is appended to it.
TEST_F(StreamSource, AStreamMadeAnewOrWhoseIdsWentBackIsANewEraReadFromItsStart) {
    const std::string before = "antes 0\nantes 1\nantes 2\n";
    const struct {
        const char* name;
        bool future;  // the stream ends with an entry at an id in the future
        std::function<std::string(RedisServer&, const std::string& key)> change;  // the board after it
    } cases[] = {
        {"deleted, made anew with fewer entries", false,
         [](RedisServer& redis, const std::string& key) {
             deleteStream(redis, key);
             append(redis, key, "nueva 1");
             return std::string("nueva 1\n");
         }},
        {"deleted, made anew with more entries", false,
         [](RedisServer& redis, const std::string& key) {
             deleteStream(redis, key);
             std::string board;
             for (int i = 0; i < 5; ++i) {
                 append(redis, key, "nueva " + std::to_string(i));
                 board += "nueva " + std::to_string(i) + "\n";
             }
             return board;
         }},
        {"deleted, made anew after an id in the future", true,
         [](RedisServer& redis, const std::string& key) {
             redis.command({"DEL", key});
             append(redis, key, "nueva");
             return std::string("nueva\n");
         }},
        {"an id in the future taken back", true,
         [](RedisServer& redis, const std::string& key) {
             const std::vector<RedisServer::Entry> entries = redis.entries(key);
             redis.command({"XDEL", key, "9999999999999-0"});
             redis.command({"XSETID", key, entries[entries.size() - 2].id});
             append(redis, key, "despues");
             return std::string("antes 0\nantes 1\nantes 2\ndespues\n");
         }},
    };
    for (const auto& c : cases) {
        const std::string where = "board " + std::string(c.name);
        for (int i = 0; i < 3; ++i) add("antes " + std::to_string(i), where);
        if (c.future) redis->command({"XADD", where, "9999999999999-0", "figura", "futura"});
        Recorder recorder;
        const auto source = follow(recorder, redis->url(where, "timeout=1000"));
        ASSERT_TRUE(comes([&] { return recorder.upToDate == 1; })) << c.name;
        ASSERT_EQ(recorder.board, before + (c.future ? "futura\n" : "")) << c.name;
        const std::string after = c.change(*redis, where);
        EXPECT_TRUE(comes([&] { return recorder.upToDate == 2 && recorder.board == after; })) << c.name;
        EXPECT_EQ(recorder.eras.size(), 1u) << c.name;
        EXPECT_EQ(recorder.board, after) << c.name;
        add("luego", where);
        EXPECT_TRUE(comes([&] { return recorder.board == after + "luego\n"; })) << c.name << ": " << recorder.board;
        EXPECT_FALSE(recorder.offLoop) << c.name;
    }
}

// Killed and started again on its port: with its data (the append-only
// file), the source goes on after the last entry it passed; without, the
// stream it finds is a new era.
TEST_F(StreamSource, ARedisStartedAgainLosesNothingAndRepeatsNothing) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "its data kept" : "its data lost");
        RedisOptions options;
        options.appendOnly = kept;
        redis = std::make_unique<RedisServer>(options);
        for (int i = 0; i < 3; ++i) add("antes " + std::to_string(i));
        Recorder recorder;
        const auto source = follow(recorder);
        ASSERT_TRUE(comes([&] { return recorder.upToDate == 1; }));
        redis->kill();
        redis->start();
        std::string expected = kept ? "antes 0\nantes 1\nantes 2\n" : "";
        for (int i = 0; i < 3; ++i) {
            add("tras " + std::to_string(i));
            expected += "tras " + std::to_string(i) + "\n";
        }
        EXPECT_TRUE(endsExactly(recorder, expected));
        EXPECT_EQ(recorder.eras.size(), kept ? 0u : 1u);
        EXPECT_EQ(recorder.upToDate, kept ? 1 : 2);
    }
}

// Another Redis where the first was, which holds the board's first
// entries but not the last ones passed, and entries of its own after
// them: however many, its stream is not the one read.
TEST_F(StreamSource, ARedisReplacedByOneWithoutTheLastEntriesPassedIsANewEra) {
    RedisOptions options;
    options.unixSocket = true;
    redis = std::make_unique<RedisServer>(options);
    RedisServer other(options);
    for (int i = 0; i < 5; ++i) add("antes " + std::to_string(i));
    const std::vector<RedisServer::Entry> entries = redis->entries(key);
    std::string kept;
    for (std::size_t i = 0; i < 3; ++i) {
        other.command({"XADD", key, entries[i].id, "figura", *entries[i].field("figura")});
        kept += *entries[i].field("figura") + "\n";
    }
    // After the last entry passed, even when all came in one millisecond.
    const std::string after = std::to_string(std::stoull(entries.back().id) + 1) + "-";
    for (int i = 0; i < 3; ++i) {
        other.command({"XADD", key, after + std::to_string(i), "figura", "otra " + std::to_string(i)});
        kept += "otra " + std::to_string(i) + "\n";
    }
    TempDir links;
    const std::filesystem::path where = links / "redis.sock";
    std::filesystem::create_symlink(redis->socket(), where);
    Recorder recorder;
    const auto source = follow(recorder, cat("redis+unix://", where.string(), "?key=", key, "&timeout=1000"));
    ASSERT_TRUE(comes([&] { return recorder.upToDate == 1; }));
    ASSERT_EQ(recorder.board, "antes 0\nantes 1\nantes 2\nantes 3\nantes 4\n");
    redis->kill();
    std::filesystem::remove(where);
    std::filesystem::create_symlink(other.socket(), where);
    EXPECT_TRUE(comes([&] { return recorder.upToDate == 2; }));
    EXPECT_EQ(recorder.eras.size(), 1u);
    EXPECT_TRUE(sameBytes(recorder.board, kept));
    other.command({"XADD", key, "*", "figura", "fin"});
    EXPECT_TRUE(comes([&] { return recorder.board == kept + "fin\n"; })) << recorder.board;
}

// Stopped, it passes nothing more, not even what it had posted before: a
// witness on an event loop of its own goes on.
TEST_F(StreamSource, AStoppedSourcePassesNothingMore) {
    add("antes");
    Recorder stopped, witness;
    boost::asio::io_context witnessLoop;
    const auto workToo = boost::asio::make_work_guard(witnessLoop);
    const auto first = follow(stopped);
    const auto second = fuenteRedis(witnessLoop, redis->url(key, "timeout=1000"));
    second->empezar(witness);
    const auto witnessHas = [&](std::string_view line) {
        return eventually([&] {
            witnessLoop.poll();
            return witness.board.ends_with(line);
        });
    };
    ASSERT_TRUE(comes([&] { return stopped.upToDate == 1; }));
    ASSERT_TRUE(witnessHas("antes\n"));
    // Posted by now, most likely, and not run: this loop waits.
    add("sin correr");
    ASSERT_TRUE(witnessHas("sin correr\n"));
    first->parar();
    for (int i = 0; i < 3; ++i) {
        add("despues " + std::to_string(i));
        EXPECT_TRUE(witnessHas("despues " + std::to_string(i) + "\n"));
    }
    io.poll();
    EXPECT_EQ(stopped.board, "antes\n");
    EXPECT_EQ(stopped.upToDate, 1);
}

TEST_F(StreamSource, ABoardThatCannotBeFollowedIsRefusedAtOnce) {
    redis->command({"SET", "texto", "no es un stream"});
    EXPECT_THROW(fuenteRedis(io, "redis://127.0.0.1/0"), std::invalid_argument);
    EXPECT_THROW(fuenteRedis(io, redis->url("texto")), IOError);
    EXPECT_THROW(fuenteRedis(io, cat("redis://127.0.0.1:", std::to_string(freePort()), "/board?timeout=500")), IOError);
    redis->command({"ACL", "SETUSER", "sinxread", "on", ">clave", "~*", "+@all", "-xread"});
    TempDir credentials;
    writeFile(credentials / "clave", "clave\n");
    const std::string withoutXread = cat("redis://sinxread@127.0.0.1:", std::to_string(redis->port()),
                                         "/board?password-file=", (credentials / "clave").string());
    try {
        fuenteRedis(io, withoutXread);
        ADD_FAILURE() << "a user without XREAD was taken";
    } catch (const IOError& error) {
        EXPECT_NE(std::string_view(error.what()).find("NOPERM"), std::string_view::npos) << error.what();
    }
}

// A primary, its replica and three sentinels that take it for down after
// a second without an answer.
class SentinelSource : public StreamSource {
protected:
    void SetUp() override {
        StreamSource::SetUp();
        if (IsSkipped()) return;
        if (Sentinel::program().empty()) GTEST_SKIP() << "redis-sentinel is not installed";
        RedisOptions options;
        options.more = {"--replicaof", "127.0.0.1", std::to_string(redis->port())};
        replica = std::make_unique<RedisServer>(options);
        ASSERT_TRUE(eventually([&] { return replica->replicating(); }, 20s));
        SentinelOptions watching;
        watching.primaryPort = redis->port();
        sentinels.emplace(watching, 3);
        ASSERT_TRUE(sentinels->agree(1, 60s)) << "the sentinels never knew each other and the replica";
    }
    std::string board() const {
        return cat("redis+sentinel://", sentinels->addresses(), "/pizarra/", key, "?timeout=1000");
    }

    std::unique_ptr<RedisServer> replica;
    std::optional<Sentinels> sentinels;
};

// The primary killed once the replica has every entry: the source follows
// the replica the sentinels promote, with no new era, nothing lost and
// nothing twice.
TEST_F(SentinelSource, AfterAFailoverTheSourceFollowsTheNewPrimary) {
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        add("antes " + std::to_string(i));
        expected += "antes " + std::to_string(i) + "\n";
    }
    Recorder recorder;
    const auto source = follow(recorder, board());
    ASSERT_TRUE(comes([&] { return recorder.upToDate == 1 && recorder.board == expected; }));
    ASSERT_TRUE(eventually([&] { return replica->figures(key) == expected; }));
    SwitchWatch watch((*sentinels)[0].port());
    redis->kill();
    ASSERT_TRUE(watch.next(60s));
    ASSERT_TRUE(eventually([&] { return replica->command({"ROLE"}).starts_with("master"); }, 20s));
    for (int i = 0; i < 3; ++i) {
        replica->command({"XADD", key, "*", "figura", "tras " + std::to_string(i)});
        expected += "tras " + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(comes([&] { return recorder.board.size() >= expected.size(); }, 30s));
    EXPECT_TRUE(sameBytes(recorder.board, expected));
    EXPECT_TRUE(recorder.eras.empty());
    EXPECT_EQ(recorder.upToDate, 1);
}

}  // namespace

}  // namespace web
