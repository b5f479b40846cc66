// One sender, N silent clients. A worker looks at its mailbox only when its
// 500 ms read time-out runs out, so a figure reaches each client at that
// client's next time-out after the post: the raw latency is spread over the
// pacing by design. The overhead above the pacing is measured against each
// client's own phase: a worker's time-outs restart when it last sent
// something, so the expected delivery is the client's last receipt plus the
// first whole number of time-out periods that passes the post.
//
// The period is not exactly 500 ms: a socket time-out runs on the kernel's
// tick-based timer wheel, which rounds it up (512 ms on a 250 Hz kernel) and
// fires it only on a tick (4 ms apart there), so each period may also be a
// tick longer or shorter. The benchmark measures the period with a socket of
// its own, and reports both how late deliveries are against that period and
// against the nominal 500 ms.
#include <cmath>
#include <future>
#include <random>
#include <thread>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "scenarios.h"

namespace {

constexpr double nominalMs = 500;
constexpr auto deliveryBound = std::chrono::seconds(3);
constexpr int calibrationTimeouts = 4;
constexpr auto phaseSpread = std::chrono::milliseconds(600);

class Epoll {
public:
    Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!fd_.valid()) throw std::runtime_error("epoll_create1");
    }
    void watch(int fd, std::uint32_t index) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = index;
        if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) throw std::runtime_error("epoll_ctl");
    }
    // Indexes of the ready sockets, waiting at most until the deadline.
    std::vector<std::uint32_t> wait(Clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        epoll_event events[256];
        const int ready = ::epoll_wait(fd_.get(), events, 256, static_cast<int>(std::max<long>(left, 0)));
        std::vector<std::uint32_t> indexes;
        for (int index = 0; index < ready; ++index) indexes.push_back(events[index].data.u32);
        return indexes;
    }

private:
    Fd fd_;
};

// The period of back-to-back 500 ms receive time-outs on this kernel; the
// first one starts off the timer grid and is left out.
double measureTimeoutPeriodMs() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    const Fd reader(pair[0]), writer(pair[1]);
    const timeval limit{0, static_cast<suseconds_t>(nominalMs * 1000)};
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    ::recv(reader.get(), &byte, 1, 0);
    const auto start = Clock::now();
    for (int index = 1; index < calibrationTimeouts; ++index) ::recv(reader.get(), &byte, 1, 0);
    return millisecondsBetween(start, Clock::now()) / (calibrationTimeouts - 1);
}

struct Delivery {
    std::size_t round = 0;
    double rawMs = 0;               // post to receipt
    double referenceToPostMs = 0;   // the client's last receipt to the post
};

struct Collected {
    std::vector<Delivery> deliveries;
    std::size_t lost = 0;
    std::size_t stray = 0;  // lines that were not the figure of the round
};

std::string figureOf(std::size_t round) { return "fanout " + std::to_string(round) + " " + std::string(24, 'f'); }

// One round: post, then collect the deliveries until all have come.
void playRound(std::size_t round, LineSocket& sender, SilentClients& clients, Epoll& epoll, Collected& collected) {
    const std::size_t count = clients.sockets.size();
    std::vector<bool> received(count, false);
    std::size_t pending = count;
    const std::string figure = figureOf(round);
    const auto posted = Clock::now();
    if (!sender.send(figure + "\n")) throw std::runtime_error("fanout: figure not sent");
    const auto deadline = posted + deliveryBound;
    std::string line;
    while (pending > 0 && Clock::now() < deadline) {
        for (const std::uint32_t index : epoll.wait(deadline)) {
            LineSocket& client = clients.sockets[index];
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
    std::vector<double> overheadMs;  // receipt minus the expected time-out of the period
    std::size_t lateTimeouts = 0;    // delivered one or more whole periods after that
};

Lateness againstPeriod(const std::vector<Delivery>& deliveries, double periodMs) {
    Lateness lateness;
    for (const Delivery& delivery : deliveries) {
        // The first round's reference is the greeting, which starts off the
        // timer grid: that round only sets the phases.
        if (delivery.round == 1) continue;
        const double toExpected =
            std::ceil(delivery.referenceToPostMs / periodMs) * periodMs - delivery.referenceToPostMs;
        const double overhead = delivery.rawMs - toExpected;
        // Nearer a later time-out than this one: it missed this one.
        const double wholePeriods = std::max(std::floor(overhead / periodMs + 0.5), 0.0);
        lateness.lateTimeouts += wholePeriods >= 1 ? 1 : 0;
        lateness.overheadMs.push_back(overhead - wholePeriods * periodMs);
    }
    return lateness;
}

}  // namespace

void runFanout(Lab& lab, Report& report) {
    const auto& sizes = lab.options.sizes;
    auto period = std::async(std::launch::async, measureTimeoutPeriodMs);
    Server server = lab.server("fanout", 1);
    SilentClients senderOnly = connectSilent(server.endpoint, 1, true, "fanout sender");
    LineSocket& sender = senderOnly.sockets.front();
    SilentClients clients =
        connectSilent(server.endpoint, sizes.fanoutClients, true, "fanout clients", -1, phaseSpread);
    Epoll epoll;
    for (std::size_t index = 0; index < clients.sockets.size(); ++index)
        epoll.watch(clients.sockets[index].fd(), static_cast<std::uint32_t>(index));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseMs(600, 1100);
    Collected collected;
    const std::size_t rounds = std::max<std::size_t>(sizes.fanoutRounds, 2);
    Progress progress("fanout rounds", rounds);
    for (std::size_t round = 1; round <= rounds; ++round) {
        // Longer than the pacing, so that each round's figure is the only one in the mailboxes.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        playRound(round, sender, clients, epoll, collected);
        progress.update(round);
    }
    const double periodMs = period.get();
    std::vector<double> raw, overNominal;
    for (const Delivery& delivery : collected.deliveries) {
        raw.push_back(delivery.rawMs);
        overNominal.push_back(std::max(delivery.rawMs - nominalMs, 0.0));
    }
    const Lateness relay = againstPeriod(collected.deliveries, periodMs);
    const Summary latency = summarize(raw), overhead = summarize(relay.overheadMs), late = summarize(overNominal);
    report.add("fanout", "latency p50", latency.p50, "ms");
    report.add("fanout", "latency p99", latency.p99, "ms");
    report.add("fanout", "latency max", latency.max, "ms");
    report.add("fanout", "over 500 ms pacing p99", late.p99, "ms").goal("< 1 ms", late.p99 < 1);
    report.add("fanout", "over 500 ms pacing max", late.max, "ms");
    report.add("fanout", "vs own phase p50", overhead.p50, "ms");
    report.add("fanout", "vs own phase p99", overhead.p99, "ms").goal("< 1 ms", overhead.p99 < 1);
    report.add("fanout", "vs own phase max", overhead.max, "ms");
    report.add("fanout", "time-out period", periodMs, "ms");
    report.add("fanout", "late time-outs", static_cast<double>(relay.lateTimeouts), "deliveries");
    report.add("fanout", "lost", static_cast<double>(collected.lost), "deliveries");
    report.note("fanout",
                std::to_string(clients.sockets.size()) + " silent clients x " + std::to_string(rounds) +
                    " rounds (greetings spread over 0.6 s so that the phases cover the period), pauses of "
                    "0.6-1.1 s. latency: post to receipt. over 500 ms pacing: latency beyond 500 ms, 0 when "
                    "within. vs own phase: receipt minus the client's expected time-out (its last receipt + k "
                    "time-out periods, the first past the post; round 1 only sets the phases), so a constant "
                    "delivery cost cancels and what is left is the jitter of the pacing: the expiries of a "
                    "socket time-out fall on kernel ticks (4 ms apart at 250 Hz). A delivery whole periods "
                    "later counts in late time-outs. time-out period: back-to-back 500 ms SO_RCVTIMEO on a "
                    "socket of the benchmark. " + std::to_string(collected.stray) + " stray lines.");
}
