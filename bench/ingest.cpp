// K clients send figures as fast as they can; the clock stops when all of
// them are in the board file. Two floors: a loop that appends the same
// lines with one open/write/close each, and the machine's limit, the same
// clients feeding over loopback a loop per connection that appends whatever
// each read brought to a board held open, one write per read.
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Chunk.h"
#include "common/Fd.h"
#include "scenarios.h"

namespace {

constexpr std::size_t figureBytes = 40;
constexpr std::size_t readBytes = chunkSize;  // what the server reads at once
constexpr auto stallBound = std::chrono::seconds(15);
constexpr std::size_t clientCounts[] = {1, 10, 100};

std::size_t fileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return static_cast<std::size_t>(status.st_size);
}

Fd openForAppend(const std::string& path) {
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid()) throw std::runtime_error("ingest floor: cannot open " + path);
    return file;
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

// The client side, for the server and the floor alike: each client sends
// its share of `total` figures from a thread of its own, and the clock runs
// until all of them are in `board`.
double feedSeconds(std::vector<LineClient>& senders, const std::string& board, std::size_t total,
                   const std::string& what) {
    const std::size_t clients = senders.size();
    std::vector<std::string> payloads;
    for (std::size_t index = 0; index < clients; ++index) {
        const std::size_t first = total * index / clients, next = total * (index + 1) / clients;
        payloads.push_back(figures(first, next - first));
    }
    const std::size_t before = fileSize(board);
    Progress progress("ingest figures (" + what + ", " + std::to_string(clients) + " clients)", total);
    const auto start = Clock::now();
    std::vector<std::jthread> threads;
    for (std::size_t index = 0; index < clients; ++index)
        threads.emplace_back([&, index] { senders[index].trySend(payloads[index]); });
    try {
        return secondsBetween(start, awaitGrowth(board, before, total * figureBytes, progress));
    } catch (...) {
        for (auto& socket : senders) ::shutdown(socket.fd(), SHUT_RDWR);  // unblock the senders
        throw;
    }
}

double serverIngestSeconds(Lab& lab, std::size_t clients, std::size_t total) {
    const auto server = lab.server("ingest" + std::to_string(clients), 1);
    SilentClients senders = connectSilent(server->endpoint(), clients, true, "ingest clients");
    return feedSeconds(senders.sockets, server->board(), total, "server");
}

double perLineFloorSeconds(const std::string& path, std::size_t total) {
    const std::string lines = figures(0, total);
    const auto start = Clock::now();
    for (std::size_t index = 0; index < total; ++index)
        if (!writeAll(openForAppend(path).get(), {lines.data() + index * figureBytes, figureBytes}))
            throw std::runtime_error("ingest floor: cannot append to " + path);
    return secondsBetween(start, Clock::now());
}

// One connection of the held-open floor, until its client closes.
void appendReads(Fd connection, int board) {
    std::vector<char> piece(readBytes);
    for (;;) {
        const ssize_t got = ::recv(connection.get(), piece.data(), piece.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !writeAll(board, {piece.data(), static_cast<std::size_t>(got)})) return;
    }
}

double heldOpenFloorSeconds(const std::string& path, std::size_t clients, std::size_t total) {
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    const Fd board = openForAppend(path);
    // Declared first, joined last: the clients close before.
    std::vector<std::jthread> appenders;
    std::vector<LineClient> senders;
    for (std::size_t index = 0; index < clients; ++index) {
        senders.emplace_back(loopback(port));
        appenders.emplace_back(appendReads, acceptOne(listener), board.get());
    }
    return feedSeconds(senders, path, total, "held-open floor");
}

std::string clientsName(std::size_t clients) {
    return std::to_string(clients) + (clients == 1 ? " client" : " clients");
}

}  // namespace

void runIngest(Lab& lab, Report& report) {
    if (lab.options.external() && lab.options.board.empty()) {
        report.note("ingest", "skipped: the running server's board file is not known (--board)");
        return;
    }
    const std::size_t total = lab.options.sizes.ingestFigures;
    const auto rate = [total](double seconds) { return static_cast<double>(total) / seconds; };
    const double perLineRate = rate(perLineFloorSeconds((lab.workspace() / "floor.pz").string(), total));
    for (const std::size_t clients : clientCounts) {
        const double heldOpenRate = rate(heldOpenFloorSeconds(
            (lab.workspace() / ("floor" + std::to_string(clients) + ".pz")).string(), clients, total));
        const double serverRate = rate(serverIngestSeconds(lab, clients, total));
        Row& perLine = report.add("ingest", clientsName(clients) + " vs per-line floor", serverRate, "figures/s")
                           .against(perLineRate);
        if (clients == 1) perLine.ratioAtLeast(8);
        if (clients == 100) perLine.ratioAtLeast(4);
        report.add("ingest", clientsName(clients) + " vs held-open floor", serverRate, "figures/s")
            .against(heldOpenRate);
    }
    report.note("ingest", std::to_string(total) + " figures of " + std::to_string(figureBytes) +
                              " bytes for each client count, until all are in the board file. Floors: one "
                              "open/append/close per line in a loop; and the same clients, over loopback, each "
                              "read of up to 64 KiB appended with one write to a board held open, a thread per "
                              "connection. The server's console goes to a file.");
}
