// Sequential clients: connect, greet, wait for the first line of a 1-line
// board. Measures how fast an accepted connection reaches a worker that
// answers.
#include <chrono>

#include "scenarios.h"

namespace {

constexpr auto lineBound = std::chrono::seconds(5);

// The clock starts before the connect, so the result covers connecting, greeting and the wait for
// the line. It is read again before the client is destroyed, so closing the connection is not
// counted.
double oneHandover(const Endpoint& endpoint) {
    const auto start = Clock::now();
    LineClient client(endpoint);
    if (!client.trySend(greeting)) throw std::runtime_error("handover: greeting not sent");
    if (!client.readLine(lineBound)) throw std::runtime_error("handover: no board line within 5 s");
    return millisecondsBetween(start, Clock::now());
}

}  // namespace

void runHandover(Lab& lab, Report& report) {
    // One line is enough: it gives each client something to wait for and adds next to no replay
    // time.
    const auto server = lab.server("handover", 1);
    const std::size_t clients = lab.options.sizes.handoverClients;
    std::vector<double> latencies;
    latencies.reserve(clients);
    Progress progress("handover clients", clients);
    // One client at a time, so no connection waits behind another of this loop's.
    for (std::size_t index = 0; index < clients; ++index) {
        latencies.push_back(oneHandover(server->endpoint()));
        progress.update(index + 1);
    }
    const Summary summary = summarize(latencies);
    report.add("handover", "p50", summary.p50, "ms");
    // The goal is on p99; the maximum is reported without a limit.
    report.add("handover", "p99", summary.p99, "ms").goal("< 2 ms", summary.p99 < 2);
    report.add("handover", "max", summary.max, "ms");
    report.note("handover", std::to_string(clients) + " clients one after another; connect to first board line.");
}
