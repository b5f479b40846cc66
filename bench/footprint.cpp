// The server's CPU and resident memory with no clients and with a thousand
// connected silent ones, against ncat --broker holding the same clients;
// and the server's start-up time, from fork to a connect that succeeds.
#include <thread>

#include <unistd.h>

#include "Proc.h"
#include "scenarios.h"

namespace {

// The CPU time /proc reports, at clock-tick resolution.
double statCpuSeconds(pid_t pid) {
    // At 100 ticks a second, 250 ticks make 2.5 s, and nothing finer than 0.01 s shows.
    return static_cast<double>(cpuTicks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Usage {
    double cpuPercent = 0;      // of one core, from the process CPU clock
    double statCpuPercent = 0;  // the same from /proc/<pid>/stat, tick resolution
    double residentMiB = 0;
};

// Takes both CPU clocks before and after a sleep and divides the growth by the time that really
// passed, since a sleep can overrun. 0.02 s of CPU over 10 s gives 0.2 %. Memory is a single
// reading at the end of the window, not an average.
Usage measure(pid_t pid, double seconds) {
    const auto start = Clock::now();
    const double cpu = cpuSeconds(pid), statCpu = statCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = secondsBetween(start, Clock::now());
    Usage usage;
    usage.cpuPercent = 100 * (cpuSeconds(pid) - cpu) / elapsed;
    usage.statCpuPercent = 100 * (statCpuSeconds(pid) - statCpu) / elapsed;
    usage.residentMiB = static_cast<double>(residentKiB(pid)) / 1024.0;
    return usage;
}

// Takes the first path that can be executed. An empty result tells runFootprint to leave out the
// baseline.
std::string findNcat() {
    for (const char* path : {"/usr/bin/ncat", "/usr/local/bin/ncat", "/bin/ncat"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

struct Footprint {
    Usage idle;
    Usage loaded;
};

// Each start has a server of its own on a board of 0 lines. The handle is a temporary, gone before
// the next run begins. startup() is dereferenced unchecked, so it must hold a value; runFootprint
// calls this only when the server is not external.
std::vector<double> startupTimes(Lab& lab) {
    std::vector<double> times;
    for (std::size_t run = 0; run < lab.options.sizes.startupRuns; ++run)
        times.push_back(std::chrono::duration<double, std::milli>(*lab.server("startup", 0)->startup()).count());
    return times;
}

// A null broker means no baseline, and the rows then stand alone. The text in `when` also decides
// a goal: anything but "idle" puts the memory limit on the row.
void addUsage(Report& report, const std::string& when, const Usage& usage, const Usage* broker, double cpuTarget) {
    char target[32];
    std::snprintf(target, sizeof target, "< %g %%", cpuTarget);
    // Each row is finished with before the next one is added, so nothing here relies on a
    // reference outliving a later add.
    Row& cpu =
        report.add("footprint", "cpu " + when, usage.cpuPercent, "% core").goal(target, usage.cpuPercent < cpuTarget);
    if (broker) cpu.against(broker->cpuPercent);
    Row& stat = report.add("footprint", "cpu " + when + " (/proc stat)", usage.statCpuPercent, "% core");
    if (broker) stat.against(broker->statCpuPercent);
    Row& rss = report.add("footprint", "rss " + when, usage.residentMiB, "MiB");
    if (broker) rss.against(broker->residentMiB);
    if (when != "idle") rss.goal("< 32 MiB", usage.residentMiB < 32);
}

Footprint measureServer(Lab& lab, const Server& server) {
    const auto& sizes = lab.options.sizes;
    Footprint footprint;
    // Must come before the connects, or the idle figures would include the clients.
    footprint.idle = measure(server.pid(), sizes.footprintSeconds);
    // Not used again, but it has to live through the second window: its destruction would close
    // the connections being measured.
    const SilentClients clients = connectSilent(server.endpoint(), sizes.footprintClients, true, "footprint clients");
    footprint.loaded = measure(server.pid(), sizes.footprintSeconds);
    return footprint;
}

Footprint measureBroker(Lab& lab, const std::string& ncat) {
    const auto& sizes = lab.options.sizes;
    // Ten places above the number of clients, so 1000 clients give a limit of 1010 and the limit
    // turns none of them away.
    const std::string maxConnections = std::to_string(sizes.footprintClients + 10);
    Launched broker = launchProbed(
        [&](std::uint16_t port) {
            return std::vector<std::string>{ncat,           "--broker",  "--listen",          "--max-conns",
                                            maxConnections, "127.0.0.1", std::to_string(port)};
        },
        "ncat --broker");
    Footprint footprint;
    footprint.idle = measure(broker.process.pid(), sizes.footprintSeconds);
    // Without greetings there is no first line to wait for, so the broker's pid is passed and its
    // open descriptors show how many connects it has accepted.
    const SilentClients clients =
        connectSilent(loopback(broker.port), sizes.footprintClients, false, "broker clients", broker.process.pid());
    footprint.loaded = measure(broker.process.pid(), sizes.footprintSeconds);
    // Checked after the window, because figures from a broker that died during it would not be a
    // baseline.
    if (!broker.process.running()) throw std::runtime_error("ncat --broker exited while holding the clients");
    return footprint;
}

}  // namespace

void runFootprint(Lab& lab, Report& report) {
    const auto& sizes = lab.options.sizes;
    const auto server = lab.server("footprint", 1);
    // Both CPU and memory are read by pid, so without one there is nothing to measure.
    if (server->pid() < 0) {
        report.note("footprint", "skipped: the running server's process is not known (--pid)");
        return;
    }
    const Footprint ours = measureServer(lab, *server);
    // Stopped before the broker is measured, so that the two do not compete for the machine.
    server->stop();
    const std::string ncat = findNcat();
    std::optional<Footprint> broker;
    if (!ncat.empty()) broker = measureBroker(lab, ncat);
    const std::string clients = std::to_string(sizes.footprintClients) + " clients";
    // The limits are in percent of one core: 0.1 when idle and 2 with the clients connected.
    addUsage(report, "idle", ours.idle, broker ? &broker->idle : nullptr, 0.1);
    addUsage(report, clients, ours.loaded, broker ? &broker->loaded : nullptr, 2);
    // Start-up is timed from the fork, which an external server did not have here.
    if (!lab.options.external()) {
        const Summary startup = summarize(startupTimes(lab));
        report.add("footprint", "start-up p50", startup.p50, "ms");
        report.add("footprint", "start-up max", startup.max, "ms").goal("< 100 ms", startup.max < 100);
    }
    char windows[160];
    std::snprintf(windows, sizeof windows, "windows of %g s; clients greeted and silent; ", sizes.footprintSeconds);
    report.note("footprint",
                std::string(windows) + (broker ? "baseline: ncat --broker with the same clients connected (they send "
                                                 "nothing: a broker would relay a greeting to all)."
                                               : "baseline skipped: ncat is not installed (apt-get install ncat)."));
    if (!lab.options.external())
        report.note("footprint", "start-up: fork to the first successful connect, " +
                                     std::to_string(sizes.startupRuns) + " starts on an empty board.");
}
