// One client receives a board of N lines. The floor is the least work that
// does the same: read the file and send it one line per send, as the server
// flushes after every line, to a socket read by the same receiving code.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LineWriter.h"
#include "scenarios.h"

namespace {

constexpr auto replayBound = std::chrono::seconds(120);

struct BoardShape {
    std::size_t lines = 0;
    std::size_t bytes = 0;
};

BoardShape shapeOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    BoardShape shape;
    char chunk[64 * 1024];
    char last = '\n';
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        shape.lines += static_cast<std::size_t>(std::count(chunk, chunk + got, '\n'));
        shape.bytes += got;
        last = chunk[got - 1];
    }
    if (last != '\n') ++shape.lines;
    return shape;
}

// Receives until `lines` LFs have come; returns when the last one did.
Clock::time_point receiveLines(int fd, std::size_t lines, Progress& progress) {
    std::vector<char> chunk(256 * 1024);
    const auto deadline = Clock::now() + replayBound;
    std::size_t seen = 0;
    while (seen < lines) {
        if (!waitReadable(fd, deadline)) throw std::runtime_error("replay: stalled for 120 s");
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got == 0) throw std::runtime_error("replay: connection closed after " + std::to_string(seen) + " lines");
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw std::runtime_error(std::string("replay: recv: ") + std::strerror(errno));
        }
        seen += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + got, '\n'));
        progress.update(seen);
    }
    return Clock::now();
}

double serverReplaySeconds(const Endpoint& endpoint, std::size_t lines) {
    LineClient client(endpoint);
    Progress progress("replay lines (server)", lines);
    const auto start = Clock::now();
    if (!client.trySend(greeting)) throw std::runtime_error("replay: greeting not sent");
    return secondsBetween(start, receiveLines(client.fd(), lines, progress));
}

// The floor's sender: one send per line, each with its LF.
void sendFileByLines(const std::string& path, Fd connection) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return;
    std::vector<char> chunk(64 * 1024);
    std::string carried;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got <= 0) break;
        const char* from = chunk.data();
        const char* end = chunk.data() + got;
        while (const char* lf = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)))) {
            if (carried.empty()) {
                if (!sendAll(connection.get(), {from, static_cast<std::size_t>(lf + 1 - from)})) return;
            } else {
                carried.append(from, lf + 1);
                if (!sendAll(connection.get(), carried)) return;
                carried.clear();
            }
            from = lf + 1;
        }
        carried.append(from, end);
    }
    if (!carried.empty()) sendAll(connection.get(), carried + '\n');
}

double floorReplaySeconds(const std::string& path, std::size_t lines) {
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    LineClient client(loopback(port));
    Fd accepted = acceptOne(listener);
    Progress progress("replay lines (floor)", lines);
    const auto start = Clock::now();
    std::jthread sender(sendFileByLines, path, std::move(accepted));
    try {
        return secondsBetween(start, receiveLines(client.fd(), lines, progress));
    } catch (...) {
        client.close();  // so that the sender fails instead of blocking the join
        throw;
    }
}

}  // namespace

void runReplay(Lab& lab, Report& report) {
    Server server = lab.server("replay", lab.options.sizes.replayLines);
    if (server.board.empty()) {
        report.note("replay", "skipped: the running server's board file is not known (--board)");
        return;
    }
    const BoardShape shape = shapeOf(server.board);
    if (shape.lines == 0) {
        report.note("replay", "skipped: the board is empty");
        return;
    }
    double best = 1e300, bestFloor = 1e300;
    for (std::size_t repeat = 0; repeat < lab.options.sizes.replayRepeats; ++repeat) {
        best = std::min(best, serverReplaySeconds(server.endpoint, shape.lines));
        bestFloor = std::min(bestFloor, floorReplaySeconds(server.board, shape.lines));
    }
    const double lines = static_cast<double>(shape.lines);
    const double megabytes = static_cast<double>(shape.bytes) / 1e6;
    const double rate = lines / best, floorRate = lines / bestFloor;
    report.add("replay", "lines/s", rate, "lines/s").against(floorRate).goal(">= 0.80 x floor", rate >= 0.8 * floorRate);
    report.add("replay", "MB/s", megabytes / best, "MB/s").against(megabytes / bestFloor);
    report.note("replay", std::to_string(shape.lines) + " lines, " + std::to_string(shape.bytes) +
                              " bytes; best of " + std::to_string(lab.options.sizes.replayRepeats) +
                              " for the server and for the floor (read the file, one send per line).");
}
