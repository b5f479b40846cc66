/*
 * Times how long one client takes to receive a board, from the server or from a floor thread in
 * this process. Both timings end in receiveLines, which counts LFs, so the cost of receiving
 * weighs on both alike. The greeting sets the server off; a floor starts with a thread that takes
 * over the accepted socket. The caller must know the line count beforehand, and shapeOf can take
 * it from the file.
 */
#include "replaying.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Chunk.h"
#include "LineClient.h"
#include "common/Fd.h"

namespace {

// The time-out message in receiveLines spells this figure out, so change both together.
constexpr auto replayBound = std::chrono::seconds(120);
constexpr std::size_t pieceBytes = chunkSize;  // what the server moves at once

Fd openBoard(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

}  // namespace

BoardShape shapeOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    BoardShape shape;
    std::vector<char> chunk(pieceBytes);
    // Starting at LF keeps an empty file at 0 lines.
    char last = '\n';
    // The last, short read fails the stream but still delivers bytes, hence the gcount test.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        shape.lines += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + got, '\n'));
        shape.bytes += got;
        last = chunk[got - 1];
    }
    // "a\nb" holds one LF and ends in 'b', so it counts as 2 lines.
    if (last != '\n') ++shape.lines;
    return shape;
}

Clock::time_point receiveLines(int fd, std::size_t lines, Progress& progress) {
    std::vector<char> chunk(256 * 1024);
    // One deadline for the whole replay, not renewed by each read.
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

bool sendPieces(int file, int socket) noexcept {
    char piece[pieceBytes];
    for (;;) {
        const ssize_t got = ::read(file, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        if (!sendAll(socket, {piece, static_cast<std::size_t>(got)})) return false;
    }
}

void sendFileByLines(const std::string& path, Fd connection) {
    const Fd file = openBoard(path);
    if (!file.valid()) return;
    std::vector<char> chunk(pieceBytes);
    // The start of a line cut off by the end of a chunk: "ab", then "c\n" in the next, goes out as
    // "abc\n" in one send.
    std::string carried;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got <= 0) break;
        const char* from = chunk.data();
        const char* end = chunk.data() + got;
        while (const char* lf =
                   static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)))) {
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
    // Supplies the missing LF that shapeOf has counted; without it the receiver would come up one
    // line short.
    if (!carried.empty()) sendAll(connection.get(), carried + '\n');
}

void sendFileInPieces(const std::string& path, Fd connection) {
    const Fd file = openBoard(path);
    if (file.valid()) sendPieces(file.get(), connection.get());
}

double serverReplaySeconds(const Endpoint& endpoint, std::size_t lines) {
    LineClient client(endpoint);
    Progress progress("replay lines (server)", lines);
    const auto start = Clock::now();
    if (!client.trySend(greeting)) throw std::runtime_error("replay: greeting not sent");
    return secondsBetween(start, receiveLines(client.fd(), lines, progress));
}

double floorReplaySeconds(const std::string& path, std::size_t lines, FileSender sender) {
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    // The connect completes before acceptOne runs because the kernel queues it on the listener, so
    // one thread can do both.
    LineClient client(loopback(port));
    Fd accepted = acceptOne(listener);
    Progress progress("replay lines (floor)", lines);
    const auto start = Clock::now();
    // Starting the thread is part of the measured time; joining it is not, as the result is
    // computed before the destructor joins.
    std::jthread sending(sender, path, std::move(accepted));
    try {
        return secondsBetween(start, receiveLines(client.fd(), lines, progress));
    } catch (...) {
        client.close();  // so that the sender fails instead of blocking the join
        throw;
    }
}
