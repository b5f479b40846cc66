// A full house, a burst of connections and the replay at the zero-copy
// limit.
//
// fullhouse: every worker busy, each client drawing one figure a second at
// a phase of its own and reading what it is given; the server's CPU over
// the run, as a share of one core.
// burst: the clients connect at once from several threads, each as fast as
// it can, then each reads the first line of a one-line board; the time
// until the last has it.
// Its floors are programs that make only the system calls a server with a
// thread a client cannot do without: one waiting in ppoll for its pause
// (bench/house_floor.cpp), one blocking in recv with a receive time-out
// (bench/thread_floor.cpp).
// zerocopy: a board the server has already replayed once (so it knows the
// board holds no CR) sent to one client, and to many at once, against a
// floor that sends the same file with sendfile(2) in large pieces to the
// same receiving code; for many clients, the CPU of each too.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Proc.h"
#include "epoll.h"
#include "replaying.h"
#include "scenarios.h"

namespace {

constexpr std::size_t lineBytes = 40;
constexpr std::size_t sendfilePiece = std::size_t{16} * 1024 * 1024;
constexpr std::size_t burstThreads = 8;

// Sends and reads for `seconds`; the CPU share is taken over all but the
// first second, once every client has sent.
struct Casa {
    double cpuPercent = 0;
    double deliveriesPerSecond = 0;
};

Casa fullHouse(const Server& server, std::size_t count, double seconds) {
    SilentClients clients = connectSilent(server.endpoint(), count, true, "fullhouse clients");
    Epoll epoll;
    for (std::size_t i = 0; i < clients.sockets.size(); ++i)
        epoll.watch(clients.sockets[i].fd(), static_cast<std::uint32_t>(i));
    std::mt19937 random(23);
    std::uniform_real_distribution<double> phase(0, 1);
    const auto start = Clock::now();
    std::vector<Clock::time_point> due;
    for (std::size_t i = 0; i < count; ++i)
        due.push_back(start +
                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase(random))));
    const auto measured = start + std::chrono::seconds(1);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 1));
    std::optional<double> cpuAtStart;
    std::size_t deliveries = 0;
    std::vector<char> chunk(64 * 1024);
    const std::string figure = "figura de la casa llena\n";
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (!cpuAtStart && now >= measured) {
            cpuAtStart = cpuSeconds(server.pid());
            deliveries = 0;
        }
        auto next = end;
        for (std::size_t i = 0; i < count; ++i) {
            if (due[i] <= now) {
                clients.sockets[i].trySend(figure);
                due[i] += std::chrono::seconds(1);
            }
            next = std::min(next, due[i]);
        }
        for (const std::uint32_t index : epoll.wait(next)) {
            const ssize_t got = ::recv(clients.sockets[index].fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got > 0) deliveries += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + got, '\n'));
        }
    }
    const double elapsed = secondsBetween(measured, Clock::now());
    return {100 * (cpuSeconds(server.pid()) - cpuAtStart.value_or(0)) / elapsed,
            static_cast<double>(deliveries) / elapsed};
}

// From the start of the connects until the last client has its first line.
double burstSeconds(const Endpoint& endpoint, std::size_t count) {
    std::atomic<bool> go{false};
    std::vector<std::future<Clock::time_point>> shares;
    for (std::size_t thread = 0; thread < burstThreads; ++thread) {
        const std::size_t share = count / burstThreads + (thread < count % burstThreads ? 1 : 0);
        shares.push_back(std::async(std::launch::async, [&go, &endpoint, share] {
            std::vector<LineClient> mine;
            while (!go.load()) std::this_thread::yield();
            for (std::size_t i = 0; i < share; ++i) {
                mine.emplace_back(endpoint);
                mine.back().greet();
            }
            for (auto& client : mine)
                if (!client.readLine(std::chrono::seconds(60))) throw std::runtime_error("burst: a client got no line");
            return Clock::now();
        }));
    }
    const auto start = Clock::now();
    go = true;
    Clock::time_point last = start;
    for (auto& share : shares) last = std::max(last, share.get());
    return secondsBetween(start, last);
}

void sendWhole(const std::string& path, Fd connection) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return;
    off_t offset = 0;
    for (;;) {
        const ssize_t sent = ::sendfile(connection.get(), file.get(), &offset, sendfilePiece);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
    }
}

double threadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Reparto {
    double seconds = 0;     // until the last client has the whole board
    double cpuSeconds = 0;  // of the sender
};

// `count` clients at once: the server's replays, and its CPU over them.
Reparto serverReplays(const Server& server, std::size_t count, std::size_t lines) {
    const double cpu = cpuSeconds(server.pid());
    std::vector<std::future<double>> replays;
    for (std::size_t i = 0; i < count; ++i)
        replays.push_back(
            std::async(std::launch::async, [&] { return serverReplaySeconds(server.endpoint(), lines); }));
    double slowest = 0;
    for (auto& replay : replays) slowest = std::max(slowest, replay.get());
    return {slowest, cpuSeconds(server.pid()) - cpu};
}

// The floor: a thread for each client sends the file with sendfile; its
// CPU is the sum of those threads'.
Reparto floorReplays(const std::string& board, std::size_t count, std::size_t lines) {
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    std::vector<LineClient> clients;
    std::vector<Fd> accepted;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(loopback(port));
        accepted.push_back(acceptOne(listener));
    }
    std::vector<std::future<double>> senders;
    std::vector<std::future<Clock::time_point>> receivers;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        senders.push_back(std::async(std::launch::async, [&board, connection = std::move(accepted[i])]() mutable {
            const double before = threadCpuSeconds();
            sendWhole(board, std::move(connection));
            return threadCpuSeconds() - before;
        }));
        receivers.push_back(std::async(std::launch::async, [&clients, i, lines] {
            Progress progress("zerocopy lines (floor)", lines);
            return receiveLines(clients[i].fd(), lines, progress);
        }));
    }
    Reparto reparto;
    for (auto& receiver : receivers) reparto.seconds = std::max(reparto.seconds, secondsBetween(start, receiver.get()));
    for (auto& sender : senders) reparto.cpuSeconds += sender.get();
    return reparto;
}

void zeroCopyRows(Lab& lab, Report& report, std::size_t count, std::size_t lines) {
    const auto server = lab.server("zerocopy", lines, lineBytes);
    serverReplaySeconds(server->endpoint(), lines);  // the server learns that the board holds no CR
    const std::size_t repeats = lab.options.sizes.replayRepeats;
    std::vector<Reparto> ours, floors;
    for (std::size_t i = 0; i < repeats; ++i) {
        ours.push_back(serverReplays(*server, count, lines));
        floors.push_back(floorReplays(server->board(), count, lines));
    }
    const auto fastest = [](const std::vector<Reparto>& runs) {
        return *std::min_element(runs.begin(), runs.end(),
                                 [](const Reparto& a, const Reparto& b) { return a.seconds < b.seconds; });
    };
    const Reparto best = fastest(ours), bestFloor = fastest(floors);
    const std::string who = std::to_string(count) + (count == 1 ? " client" : " clients");
    report.add("zerocopy", who + " time vs sendfile floor", best.seconds * 1000, "ms")
        .againstTime(bestFloor.seconds * 1000)
        .ratioAtLeast(0.8);
    if (count > 1)
        report.add("zerocopy", who + " cpu vs sendfile floor", best.cpuSeconds, "s")
            .against(bestFloor.cpuSeconds)
            .ratioAtMost(1.5);
    report.note("zerocopy", who + ": " + std::to_string(lines) + " lines of " + std::to_string(lineBytes) +
                                " bytes each, best of " + std::to_string(repeats) + ", taken in turn");
}

}  // namespace

// A floor on a board of its own, its console in a file as the server's.
Casa floorHouse(Lab& lab, const std::string& program, const std::string& name, std::size_t count, double seconds) {
    const std::string board = (lab.workspace() / (name + ".pz")).string();
    writeBoard(board, 1, lineBytes);
    ChildOptions options;
    options.outFile = lab.workspace() / (name + ".console");
    Launched floor = launchProbed(
        [&board, &program](std::uint16_t port) {
            return std::vector<std::string>{program, std::to_string(port), board};
        },
        name, options);
    const auto target = Server::elsewhere(loopback(floor.port), floor.process.pid(), board);
    return fullHouse(*target, count, seconds);
}

void runFullHouse(Lab& lab, Report& report) {
    const auto server = lab.server("fullhouse", 1);
    if (server->pid() < 0) {
        report.note("fullhouse", "skipped: the running server's process is not known (--pid)");
        return;
    }
    const Casa casa = fullHouse(*server, lab.options.sizes.houseClients, lab.options.sizes.houseSeconds);
    report.add("fullhouse", "cpu", casa.cpuPercent, "% core").goal("<= 10 %", casa.cpuPercent <= 10);
    report.add("fullhouse", "deliveries", casa.deliveriesPerSecond, "lines/s");
    if (!lab.options.external()) {
        const Casa floor = floorHouse(lab, PIZARRA_HOUSE_FLOOR_PATH, "pizarra-house-floor",
                                      lab.options.sizes.houseClients, lab.options.sizes.houseSeconds);
        report.add("fullhouse", "floor cpu", floor.cpuPercent, "% core");
        report.add("fullhouse", "floor deliveries", floor.deliveriesPerSecond, "lines/s");
        if (floor.cpuPercent > 0) report.add("fullhouse", "cpu / floor", casa.cpuPercent / floor.cpuPercent, "x");
        const Casa threads = floorHouse(lab, PIZARRA_THREAD_FLOOR_PATH, "pizarra-thread-floor",
                                        lab.options.sizes.houseClients, lab.options.sizes.houseSeconds);
        report.add("fullhouse", "thread floor cpu", threads.cpuPercent, "% core");
        if (threads.cpuPercent > 0) {
            const double ratio = casa.cpuPercent / threads.cpuPercent;
            report.add("fullhouse", "cpu / thread floor", ratio, "x").goal("<= 1.15", ratio <= 1.15);
        }
    }
    report.note("fullhouse", std::to_string(lab.options.sizes.houseClients) +
                                 " clients, each sending one figure a second at a phase of its own, for " +
                                 std::to_string(static_cast<int>(lab.options.sizes.houseSeconds)) + " s");
}

void runBurst(Lab& lab, Report& report) {
    const auto server = lab.server("burst", 1);
    const double seconds = burstSeconds(server->endpoint(), lab.options.sizes.burstClients);
    report.add("burst", "last served", seconds * 1000, "ms").goal("<= 1 s", seconds <= 1);
    report.note("burst", std::to_string(lab.options.sizes.burstClients) + " clients connecting from " +
                             std::to_string(burstThreads) +
                             " threads as fast as they can, then each reading the first line of a one-line board");
}

void runZeroCopy(Lab& lab, Report& report) {
    if (lab.options.external()) {
        report.note("zerocopy", "skipped: it needs a server of its own on a board it writes");
        return;
    }
    zeroCopyRows(lab, report, 1, lab.options.sizes.zeroCopyLines);
    zeroCopyRows(lab, report, lab.options.sizes.zeroCopyClients, lab.options.sizes.zeroCopyManyLines);
}
