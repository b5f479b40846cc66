// One sender, N silent clients. A worker hands over its mail only at the end
// of one of its client's 500 ms pauses, which the server times exactly (not
// on kernel ticks), so a figure reaches each client at the first of its pause
// ends after the mail came: the raw latency is spread over the pacing by
// design. The overhead above the pacing is measured against each client's
// own phase. A silent client's pauses run from the end of its replay (seen
// here as its greeting) and start over at the end of each delivery (seen as
// the receipt), so the expected pause end is the client's last receipt plus
// the first whole number of periods that passes the post. Were deliveries
// not to restart them, a receipt would still fall on the phase, so the same
// reference would hold.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "epoll.h"
#include "scenarios.h"

namespace {

constexpr double periodMs = 500;
constexpr auto deliveryBound = std::chrono::seconds(3);
constexpr auto phaseSpread = std::chrono::milliseconds(600);

struct Delivery {
    std::size_t round = 0;
    double rawMs = 0;              // post to receipt
    double referenceToPostMs = 0;  // the client's greeting or last receipt to the post
};

struct Collected {
    std::vector<Delivery> deliveries;
    std::size_t lost = 0;
    std::size_t stray = 0;  // lines that were not the figure of the round
};

std::string figureOf(std::size_t round) { return "fanout " + std::to_string(round) + " " + std::string(24, 'f'); }

// One round: post, then collect the deliveries until all have come. Each
// receipt becomes its client's reference for the next round.
void playRound(std::size_t round, LineClient& sender, SilentClients& clients, Epoll& epoll, Collected& collected) {
    const std::size_t count = clients.sockets.size();
    std::vector<bool> received(count, false);
    std::size_t pending = count;
    const std::string figure = figureOf(round);
    const auto posted = Clock::now();
    if (!sender.trySend(figure + "\n")) throw std::runtime_error("fanout: figure not sent");
    const auto deadline = posted + deliveryBound;
    std::string line;
    while (pending > 0 && Clock::now() < deadline) {
        for (const std::uint32_t index : epoll.wait(deadline)) {
            LineClient& client = clients.sockets[index];
            if (!client.drain()) throw std::runtime_error("fanout: a silent client was disconnected");
            const auto now = Clock::now();
            while (client.takeLine(line)) {
                if (line != figure || received[index]) {
                    ++collected.stray;
                    continue;
                }
                received[index] = true;
                --pending;
                collected.deliveries.push_back(
                    {round, millisecondsBetween(posted, now), millisecondsBetween(clients.greeted[index], posted)});
                clients.greeted[index] = now;
            }
        }
    }
    collected.lost += pending;
}

struct Lateness {
    std::vector<double> vsPhaseMs;  // receipt minus the expected pause end
    std::size_t latePauses = 0;     // a whole period or more after it
};

// The expected pause end is the first instant of the reference + k periods
// that is not before the post.
Lateness againstPhases(const std::vector<Delivery>& deliveries) {
    Lateness lateness;
    for (const Delivery& delivery : deliveries) {
        // The greetings are read in batches, so they give a client's phase
        // only to within a fraction of a millisecond: round 1 only sets the
        // phases.
        if (delivery.round == 1) continue;
        const double postToExpected =
            std::ceil(delivery.referenceToPostMs / periodMs) * periodMs - delivery.referenceToPostMs;
        const double vsPhase = delivery.rawMs - postToExpected;
        lateness.vsPhaseMs.push_back(vsPhase);
        if (vsPhase >= periodMs) ++lateness.latePauses;
    }
    return lateness;
}

}  // namespace

void fanoutRows(Lab& lab, Report& report, const std::string& scenario, const Endpoint& senderAt,
                const Endpoint& receiversAt, double phaseTargetMs) {
    const auto& sizes = lab.options.sizes;
    SilentClients senderOnly = connectSilent(senderAt, 1, true, scenario + " sender");
    LineClient& sender = senderOnly.sockets.front();
    SilentClients clients =
        connectSilent(receiversAt, sizes.fanoutClients, true, scenario + " clients", -1, phaseSpread);
    Epoll epoll;
    for (std::size_t index = 0; index < clients.sockets.size(); ++index)
        epoll.watch(clients.sockets[index].fd(), static_cast<std::uint32_t>(index));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseMs(600, 1100);
    Collected collected;
    const std::size_t rounds = std::max<std::size_t>(sizes.fanoutRounds, 2);
    Progress progress(scenario + " rounds", rounds);
    for (std::size_t round = 1; round <= rounds; ++round) {
        // Longer than the pacing, so that each round's figure is the only one in the mailboxes.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        playRound(round, sender, clients, epoll, collected);
        progress.update(round);
    }
    std::vector<double> raw, overPacing;
    for (const Delivery& delivery : collected.deliveries) {
        raw.push_back(delivery.rawMs);
        overPacing.push_back(std::max(delivery.rawMs - periodMs, 0.0));
    }
    const Lateness lateness = againstPhases(collected.deliveries);
    const Summary latency = summarize(raw), late = summarize(overPacing), vsPhase = summarize(lateness.vsPhaseMs);
    char target[32];
    std::snprintf(target, sizeof target, "< %g ms", phaseTargetMs);
    report.add(scenario, "latency p50", latency.p50, "ms");
    report.add(scenario, "latency p99", latency.p99, "ms");
    report.add(scenario, "latency max", latency.max, "ms");
    report.add(scenario, "over 500 ms pacing p99", late.p99, "ms").goal(target, late.p99 < phaseTargetMs);
    report.add(scenario, "over 500 ms pacing max", late.max, "ms");
    report.add(scenario, "vs own phase p50", vsPhase.p50, "ms");
    report.add(scenario, "vs own phase p99", vsPhase.p99, "ms").goal(target, vsPhase.p99 < phaseTargetMs);
    report.add(scenario, "vs own phase max", vsPhase.max, "ms");
    report.add(scenario, "late time-outs", static_cast<double>(lateness.latePauses), "deliveries");
    report.add(scenario, "lost", static_cast<double>(collected.lost), "deliveries");
    report.note(scenario, std::to_string(clients.sockets.size()) + " silent clients x " + std::to_string(rounds) +
                              " rounds (greetings spread over 0.6 s so that the phases cover the period), pauses of "
                              "0.6-1.1 s. latency: post to receipt. over 500 ms pacing: latency beyond 500 ms, 0 when "
                              "within. vs own phase: receipt minus the client's expected pause end, the first instant "
                              "of its previous receipt + k x 500 ms at or after the post (round 1, whose reference "
                              "would be the greeting, only sets the phases): what is left is the delivery cost and "
                              "the jitter of the pacing. late time-outs: deliveries one whole period or more after "
                              "that instant, as when the mail reaches a mailbox after the pause end. " +
                              std::to_string(collected.stray) + " stray lines.");
}

void runFanout(Lab& lab, Report& report) {
    const auto server = lab.server("fanout", 1);
    fanoutRows(lab, report, "fanout", server->endpoint(), server->endpoint(), 1);
}
