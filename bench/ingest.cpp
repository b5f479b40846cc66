// K clients send figures as fast as they can; the clock stops when all of
// them are in the board file. The floor is a loop that appends the same
// lines with one open/write/close each.
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LineWriter.h"
#include "scenarios.h"

namespace {

constexpr std::size_t figureBytes = 40;
constexpr auto stallBound = std::chrono::seconds(15);
constexpr std::size_t clientCounts[] = {1, 10, 100};

std::size_t fileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return static_cast<std::size_t>(status.st_size);
}

// The figures of one client, `first` to `first + count`, in one buffer.
std::string figures(std::size_t first, std::size_t count) {
    std::string text;
    text.reserve(count * figureBytes);
    for (std::size_t index = first; index < first + count; ++index) {
        text += syntheticLine(index, figureBytes);
        text += '\n';
    }
    return text;
}

// Polls the board until it has grown by `bytes`; throws when it stops growing.
Clock::time_point awaitGrowth(const std::string& board, std::size_t from, std::size_t bytes, Progress& progress) {
    std::size_t last = from;
    auto lastGrowth = Clock::now();
    for (;;) {
        const std::size_t size = fileSize(board);
        const auto now = Clock::now();
        if (size >= from + bytes) return now;
        if (size != last) {
            last = size;
            lastGrowth = now;
            progress.update((size - from) / figureBytes);
        } else if (now - lastGrowth > stallBound) {
            throw std::runtime_error("ingest: the board stopped growing at " +
                                     std::to_string((size - from) / figureBytes) + " figures");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

double serverIngestSeconds(Lab& lab, std::size_t clients, std::size_t total) {
    Server server = lab.server("ingest" + std::to_string(clients), 1);
    SilentClients senders = connectSilent(server.endpoint, clients, true, "ingest clients");
    std::vector<std::string> payloads;
    for (std::size_t index = 0; index < clients; ++index) {
        const std::size_t first = total * index / clients, next = total * (index + 1) / clients;
        payloads.push_back(figures(first, next - first));
    }
    const std::size_t before = fileSize(server.board);
    Progress progress("ingest figures (" + std::to_string(clients) + " clients)", total);
    const auto start = Clock::now();
    std::vector<std::jthread> threads;
    for (std::size_t index = 0; index < clients; ++index)
        threads.emplace_back([&, index] { senders.sockets[index].trySend(payloads[index]); });
    try {
        return secondsBetween(start, awaitGrowth(server.board, before, total * figureBytes, progress));
    } catch (...) {
        for (auto& socket : senders.sockets) ::shutdown(socket.fd(), SHUT_RDWR);  // unblock the senders
        throw;
    }
}

double floorIngestSeconds(const std::string& path, std::size_t total) {
    const std::string lines = figures(0, total);
    const auto start = Clock::now();
    for (std::size_t index = 0; index < total; ++index) {
        const Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (!file.valid() || !writeAll(file.get(), {lines.data() + index * figureBytes, figureBytes}))
            throw std::runtime_error("ingest floor: cannot append to " + path);
    }
    return secondsBetween(start, Clock::now());
}

}  // namespace

void runIngest(Lab& lab, Report& report) {
    if (lab.options.external() && lab.options.board.empty()) {
        report.note("ingest", "skipped: the running server's board file is not known (--board)");
        return;
    }
    const std::size_t total = lab.options.sizes.ingestFigures;
    const double floorRate = static_cast<double>(total) / floorIngestSeconds((lab.workspace() / "floor.pz").string(), total);
    for (const std::size_t clients : clientCounts) {
        const double rate = static_cast<double>(total) / serverIngestSeconds(lab, clients, total);
        Row& row = report.add("ingest", std::to_string(clients) + (clients == 1 ? " client" : " clients"), rate, "figures/s")
                       .against(floorRate);
        if (clients == 1) row.goal(">= 0.50 x floor", rate >= 0.5 * floorRate);
    }
    report.note("ingest", std::to_string(total) + " figures of " + std::to_string(figureBytes) +
                              " bytes for each client count, until all are in the board file; floor: one "
                              "open/append/close per line in a loop.");
}
