// How the replay time grows with the board, from ten thousand to ten
// million lines of 40 bytes, against the 64 KiB floor on the same file;
// and how the server's resident memory grows with silent greeted clients.
// Each board is written once into the workspace and removed once used: the
// largest is 400 MB.
#include <filesystem>
#include <thread>

#include "Proc.h"
#include "replaying.h"
#include "scenarios.h"

namespace {

constexpr auto settle = std::chrono::milliseconds(300);

// 10000 as "10k", 10000000 as "10M".
std::string linesName(std::size_t lines) {
    if (lines % 1'000'000 == 0) return std::to_string(lines / 1'000'000) + "M lines";
    if (lines % 1'000 == 0) return std::to_string(lines / 1'000) + "k lines";
    return std::to_string(lines) + " lines";
}

void replayScaling(Lab& lab, Report& report) {
    for (const std::size_t lines : lab.options.sizes.scalingLines) {
        const auto server = lab.server("scaling" + std::to_string(lines), lines);
        const std::vector<double> best =
            bestOf(lab.options.sizes.replayRepeats,
                   {[&] { return serverReplaySeconds(server->endpoint(), lines); },
                    [&] { return floorReplaySeconds(server->board(), lines, sendFileInPieces); }});
        server->stop();
        std::filesystem::remove(server->board());
        report.add("scaling", "replay " + linesName(lines), best[0] * 1e3, "ms").againstTime(best[1] * 1e3);
    }
}

void memoryScaling(Lab& lab, Report& report) {
    const auto server = lab.server("scaling-rss", 1);
    std::vector<SilentClients> groups;
    std::size_t connected = 0;
    for (const std::size_t clients : lab.options.sizes.scalingClients) {
        if (clients > connected)
            groups.push_back(connectSilent(server->endpoint(), clients - connected, true, "scaling clients"));
        connected = std::max(connected, clients);
        std::this_thread::sleep_for(settle);
        report.add("scaling", "rss " + std::to_string(clients) + " clients",
                   static_cast<double>(residentKiB(server->pid())) / 1024.0, "MiB");
    }
}

}  // namespace

void runScaling(Lab& lab, Report& report) {
    if (lab.options.external()) {
        report.note("scaling", "skipped: it needs a server of ours, on boards of its sizes");
        return;
    }
    replayScaling(lab, report);
    memoryScaling(lab, report);
    report.note("scaling", "replay: best of " + std::to_string(lab.options.sizes.replayRepeats) +
                               " for the server and for the 64 KiB floor, boards of 40-byte lines; ratio: floor's "
                               "time over the server's. rss: VmRSS with that many silent greeted clients, " +
                               std::to_string(settle.count()) + " ms after the last one connected.");
}
