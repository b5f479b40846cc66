// A board behind Sentinel losing its primary: one primary, one replica and
// three sentinels (down after 1 s without an answer), two servers on the
// board. The primary is killed (SIGKILL); measured from the +switch-master
// announcement to the first figure that crosses from one server to the
// other again: a client of server A draws, every 50 ms on a new
// connection, and a silent client of server B, connected before the kill,
// waits for it.
#include <thread>

#include "RedisServer.h"
#include "Sentinel.h"
#include "scenarios.h"

namespace {

// Used both in the board URL and in the goal (2000 + 1000 = 3000 ms), so a change moves the two
// together; the closing note spells out timeout=1000 by hand and must follow.
constexpr std::chrono::milliseconds urlTimeout{1000};
constexpr auto setUpBound = std::chrono::seconds(30);
constexpr auto resumeBound = std::chrono::seconds(30);
constexpr auto senderEvery = std::chrono::milliseconds(50);

// Tries the condition before the clock, so one that already holds returns without a sleep;
// otherwise it polls every 20 ms and throws once 30 s have passed.
template <typename Condition>
void waitUntil(Condition condition, const char* what) {
    const auto deadline = Clock::now() + setUpBound;
    while (!condition()) {
        if (Clock::now() > deadline) throw std::runtime_error(std::string("bench: stream-failover: ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Failover {
    double killToSwitchMs = 0;
    double switchToRelayMs = 0;
};

// Builds a new set for each run, because the run kills its primary. The order matters: the replica
// and the sentinels need the primary's port, and the servers need the sentinels' addresses. A wait
// that runs out throws, so no half-measured result is returned.
Failover oneFailover(Lab& lab, int run) {
    RedisServer primary;
    RedisOptions replicaOptions;
    replicaOptions.more = {"--replicaof", "127.0.0.1", std::to_string(primary.port())};
    RedisServer replica(replicaOptions);
    waitUntil([&] { return replica.replicating(); }, "the replica never caught up");
    SentinelOptions sentinelOptions;
    sentinelOptions.primaryPort = primary.port();
    const Sentinels sentinels(sentinelOptions, 3);
    if (!sentinels.agree(1, std::chrono::seconds(60)))
        throw std::runtime_error("bench: stream-failover: the sentinels never knew each other and the replica");
    const std::string list = sentinels.addresses();
    const std::string board =
        "redis+sentinel://" + list + "/pizarra/failover?timeout=" + std::to_string(urlTimeout.count());
    const std::string name = "stream-failover-" + std::to_string(run);
    const auto a = lab.serverOn(name + "-a", board);
    const auto b = lab.serverOn(name + "-b", board);
    LineClient receiver = LineClient::greeted(b->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Proves that figures cross from A to B while the primary lives, so that what is timed later
    // is a recovery. The later figures start with another word, so this one cannot be taken for
    // them.
    LineClient::greeted(a->port()).send("antes\n");
    if (receiver.readLine(std::chrono::seconds(5)) != "antes")
        throw std::runtime_error("bench: stream-failover: no figure crossed before the kill");

    // Set up before the kill, so that the announcement cannot come before anyone listens.
    SwitchWatch watch(sentinels[0].port());
    // Read before kill(), so the time the kill itself takes counts in the first span.
    const auto killed = Clock::now();
    primary.kill();
    const auto switched = watch.next(std::chrono::seconds(60));
    if (!switched) throw std::runtime_error("bench: stream-failover: no +switch-master within 60 s");
    // Keeps the senders until the function returns, so none hangs up while its figure may still be
    // on its way.
    std::vector<LineClient> senders;
    int sent = 0;
    for (;;) {
        if (switched->seen + resumeBound < Clock::now())
            throw std::runtime_error("bench: stream-failover: no figure crossed within 30 s of the switch");
        LineClient sender = LineClient::greeted(a->port());
        sender.trySend("despues " + std::to_string(sent++) + "\n");
        senders.push_back(std::move(sender));
        // The wait for a line is also the pacing: up to 50 ms, then the next sender draws. Any
        // number after the prefix will do, since figures drawn during the switch may be lost: if 0
        // to 6 never arrive, 7 stops the clock.
        if (const auto line = receiver.readLine(senderEvery); line && line->starts_with("despues "))
            return {millisecondsBetween(killed, switched->seen), millisecondsBetween(switched->seen, Clock::now())};
    }
}

}  // namespace

void runStreamFailover(Lab& lab, Report& report) {
    if (lab.options.external()) {
        report.note("stream-failover", "skipped: it starts servers of its own on a Redis of its own");
        return;
    }
    if (RedisServer::program().empty() || Sentinel::program().empty()) {
        report.note("stream-failover", "skipped: redis-server or redis-sentinel is not installed");
        return;
    }
    if (lab.options.quick && lab.options.only.empty()) {
        report.note("stream-failover", "skipped in a quick run unless --only names it");
        return;
    }
    const int runs = lab.options.quick ? 1 : 3;
    const double target = 2000.0 + static_cast<double>(urlTimeout.count());
    for (int run = 1; run <= runs; ++run) {
        const Failover measured = oneFailover(lab, run);
        const std::string which = " (run " + std::to_string(run) + ")";
        // Carries no goal: this span is Sentinel's own detection and vote, not the work of the
        // servers on the board.
        report.add("stream-failover", "kill to +switch-master" + which, measured.killToSwitchMs, "ms");
        report.add("stream-failover", "+switch-master to relay" + which, measured.switchToRelayMs, "ms")
            .goal("<= 2 s + timeout (" + std::to_string(static_cast<int>(target)) + " ms)",
                  measured.switchToRelayMs <= target);
    }
    report.note("stream-failover",
                "one primary, one replica, three sentinels with down-after-milliseconds 1000; "
                "two servers with timeout=1000; the primary killed with SIGKILL.");
}
