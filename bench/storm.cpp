// The reconnect storm: a thousand clients connected first, as after a
// network fault, then all greeting at once a board of 100,000 lines. The
// clock runs from the first greeting until the last client has its whole
// replay. The floor serves the same clients as a forking server would, a
// process for each connection, forked when it is accepted, that waits for
// the greeting and then reads the board in 64 KiB pieces and sends each
// whole; its CPU is the sum of its children's, which wait4 gives.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Proc.h"
#include "epoll.h"
#include "replaying.h"
#include "scenarios.h"

namespace {

constexpr auto stormBound = std::chrono::seconds(120);
constexpr unsigned childSeconds = 180;  // a child left behind ends by itself
constexpr std::size_t receiveBytes = 256 * 1024;

// Half the cores read, the rest are left to the senders.
std::size_t receiverThreads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8); }

struct Storm {
    std::vector<double> doneSeconds;  // from the first greeting to each client's last line
    double cpuSeconds = 0;
};

// One receiving thread's share of the clients: every `step`-th one from
// `first`. Returns the time each of them had `lines` lines.
std::vector<Clock::time_point> receiveShare(std::vector<LineClient>& clients, std::size_t first, std::size_t step,
                                            std::size_t lines) {
    Epoll epoll;
    std::vector<std::size_t> seen(clients.size());
    std::vector<Clock::time_point> done;
    for (std::size_t index = first; index < clients.size(); index += step)
        epoll.watch(clients[index].fd(), static_cast<std::uint32_t>(index));
    std::vector<char> chunk(receiveBytes);
    const auto deadline = Clock::now() + stormBound;
    const std::size_t share = (clients.size() - first + step - 1) / step;
    while (done.size() < share) {
        if (Clock::now() >= deadline) throw std::runtime_error("storm: replays unfinished after 120 s");
        for (const std::uint32_t index : epoll.wait(deadline)) {
            const ssize_t got = ::recv(clients[index].fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got == 0 && seen[index] >= lines) {
                epoll.forget(clients[index].fd());  // the floor's child is done
                continue;
            }
            if (got == 0)
                throw std::runtime_error("storm: a connection closed after " + std::to_string(seen[index]) + " lines");
            if (got < 0) continue;  // EAGAIN, EINTR: epoll says again
            const std::size_t before = seen[index];
            seen[index] += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + got, '\n'));
            if (before < lines && seen[index] >= lines) done.push_back(Clock::now());
        }
    }
    return done;
}

// The receivers run before the first greeting, so that no client is read late.
std::vector<double> greetAndReceive(std::vector<LineClient>& clients, std::size_t lines) {
    const std::size_t threads = std::min(receiverThreads(), clients.size());
    std::vector<std::future<std::vector<Clock::time_point>>> shares;
    for (std::size_t first = 0; first < threads; ++first)
        shares.push_back(std::async(std::launch::async, receiveShare, std::ref(clients), first, threads, lines));
    const auto start = Clock::now();
    for (auto& client : clients)
        if (!client.trySend(greeting)) throw std::runtime_error("storm: greeting not sent");
    std::vector<double> done;
    for (auto& share : shares)
        for (const auto when : share.get()) done.push_back(secondsBetween(start, when));
    return done;
}

Storm serverStorm(const Server& server, std::size_t clients, std::size_t lines) {
    SilentClients connected = connectSilent(server.endpoint(), clients, false, "storm clients (server)", server.pid());
    Storm storm;
    const double cpuBefore = cpuSeconds(server.pid());
    storm.doneSeconds = greetAndReceive(connected.sockets, lines);
    storm.cpuSeconds = cpuSeconds(server.pid()) - cpuBefore;
    return storm;
}

// What a forked child does: only system calls, as its parent may have
// threads. It keeps no descriptor but its connection, as a server that
// forks per client would.
[[noreturn]] void serveOne(int accepted, const char* board) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(childSeconds);
    constexpr int connection = STDERR_FILENO + 1;
    if (accepted != connection && ::dup2(accepted, connection) != connection) ::_exit(1);
    ::close_range(connection + 1, ~0U, 0);
    char byte = 0;
    while (byte != '\n')
        if (::recv(connection, &byte, 1, 0) != 1) ::_exit(1);
    const int file = ::open(board, O_RDONLY | O_CLOEXEC);
    ::_exit(file >= 0 && sendPieces(file, connection) ? 0 : 1);
}

// The floor's children: killed and reaped with it unless reap() came first.
class Children {
public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        reap();
    }

    // The child serves `connection` and ends; the parent's copy is closed.
    void fork(Fd connection, const std::string& board) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(std::string("storm floor: fork: ") + std::strerror(errno));
        if (pid == 0) serveOne(connection.get(), board.c_str());
        pids.push_back(pid);
    }

    struct Reaped {
        double cpuSeconds = 0;  // of them all
        std::size_t failures = 0;
    };

    // Waits for every child.
    Reaped reap() {
        Reaped reaped;
        for (const pid_t pid : pids) {
            int status = 0;
            rusage usage{};
            if (::wait4(pid, &status, 0, &usage) != pid) continue;
            reaped.cpuSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++reaped.failures;
        }
        pids.clear();
        return reaped;
    }

private:
    static double seconds(const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
    }
    std::vector<pid_t> pids;
};

Storm floorStorm(const std::string& board, std::size_t clients, std::size_t lines) {
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    Children children;
    std::vector<LineClient> sockets;
    sockets.reserve(clients);
    Progress progress("storm clients (floor)", clients);
    for (std::size_t index = 0; index < clients; ++index) {
        sockets.emplace_back(loopback(port));
        children.fork(acceptOne(listener), board);
        progress.update(index + 1);
    }
    Storm storm;
    storm.doneSeconds = greetAndReceive(sockets, lines);
    const Children::Reaped reaped = children.reap();
    if (reaped.failures > 0)
        throw std::runtime_error("storm floor: " + std::to_string(reaped.failures) + " children failed");
    storm.cpuSeconds = reaped.cpuSeconds;
    return storm;
}

std::size_t descriptorLimit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::size_t>(limit.rlim_cur) : 0;
}

}  // namespace

void runStorm(Lab& lab, Report& report) {
    if (lab.options.external()) {
        report.note("storm", "skipped: it needs a server of ours, on a board of its size");
        return;
    }
    const auto& sizes = lab.options.sizes;
    // Our side holds every client's socket, and the floor briefly one more each.
    if (descriptorLimit() < 2 * sizes.stormClients + 100) {
        report.note("storm", "skipped: the descriptor limit (ulimit -n) is below " +
                                 std::to_string(2 * sizes.stormClients + 100));
        return;
    }
    const auto server = lab.server("storm", sizes.stormLines);
    const Storm ours = serverStorm(*server, sizes.stormClients, sizes.stormLines);
    server->stop();
    const Storm floor = floorStorm(server->board(), sizes.stormClients, sizes.stormLines);
    const Summary done = summarize(ours.doneSeconds), floorDone = summarize(floor.doneSeconds);
    report.add("storm", "last replay done", done.max, "s").againstTime(floorDone.max).ratioAtLeast(0.5);
    report.add("storm", "median replay done", done.p50, "s").againstTime(floorDone.p50);
    report.add("storm", "cpu", ours.cpuSeconds, "s").against(floor.cpuSeconds).ratioAtMost(2);
    report.note("storm", std::to_string(sizes.stormClients) +
                             " clients connected without greeting, then all "
                             "greeting at once a board of " +
                             std::to_string(sizes.stormLines) + " lines of 40 bytes, read by " +
                             std::to_string(receiverThreads()) +
                             " threads with epoll; times from the first greeting. Floor: a process forked for "
                             "each connection as it is accepted, reading the board in 64 KiB pieces and "
                             "sending each whole. cpu: the server's over the storm, against the sum of the "
                             "children's (wait4).");
}
