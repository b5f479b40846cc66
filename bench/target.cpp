/*
 * Provides the servers that scenarios measure and the synthetic boards they read. Lab::server
 * either wraps a running server at a loopback address, adding a figure when lines are asked for,
 * or writes a new board file and passes it to serverOn, which starts a server with its console in
 * the scratch directory. Programs launched through launchProbed or serversBenched count as
 * listening once a probe of their port succeeds.
 */
#include "target.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>

#include "LineClient.h"

namespace {

constexpr auto listenBound = std::chrono::seconds(10);

// Only loopback addresses are accepted: the benchmark never leaves the host.
in_addr parseLoopback(const std::string& text) {
    const std::string numeric = text == "localhost" ? "127.0.0.1" : text;
    in_addr address{};
    if (::inet_pton(AF_INET, numeric.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        throw std::invalid_argument("--host must be an IPv4 loopback address: " + text);
    return address;
}

// A process that exits will never listen.
bool listensOnProbe(ChildProcess& process, std::uint16_t port) {
    const Endpoint endpoint = loopback(port);
    const auto spawned = Clock::now();
    while (Clock::now() - spawned < listenBound) {
        if (probe(endpoint)) return true;
        if (!process.running()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    throw std::runtime_error("not listening after 10 s");
}

// The running board may be empty: one figure makes sure it has a line.
void seedFigure(const Endpoint& endpoint) {
    LineClient seeder(endpoint);
    seeder.send(std::string(greeting) + "bench seed\n");
    // Closing at once could reset the connection before the figure is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

Launched launchProbed(const ArgvForPort& argvFor, const std::string& what, const ChildOptions& options) {
    return launchListening(argvFor, options, listensOnProbe, what, 5);
}

ServerProgram serversBenched(const std::string& binary) {
    // The benchmark throws a server's standard error away: no fault to report.
    return {binary,
            [](ChildProcess& child, std::uint16_t port, const ChildOptions&) { return listensOnProbe(child, port); },
            {}};
}

std::unique_ptr<Server> Lab::server(const std::string& name, std::size_t lines, std::size_t lineBytes) {
    if (options.external()) {
        auto server = Server::elsewhere({parseLoopback(options.host), options.port}, options.pid, options.board);
        if (lines > 0) seedFigure(server->endpoint());
        return server;
    }
    const std::string board = (scratch / (name + ".pz")).string();
    writeBoard(board, lines, lineBytes);
    return serverOn(name, board);
}

// `board` is passed on as it stands, so a Redis URL serves as well as a path.
std::unique_ptr<Server> Lab::serverOn(const std::string& name, const std::string& board) {
    ChildOptions childOptions;
    childOptions.outFile = scratch / (name + ".console");
    return Server::listening(childOptions, board);
}

std::string syntheticLine(std::size_t index, std::size_t bytes) {
    std::string line(bytes - 1, 'x');
    char prefix[32];
    const int length = std::snprintf(prefix, sizeof prefix, "linea %zu ", index);
    line.replace(0, std::min<std::size_t>(static_cast<std::size_t>(length), line.size()), prefix,
                 std::min<std::size_t>(static_cast<std::size_t>(length), line.size()));
    return line;
}

void writeBoard(const std::string& path, std::size_t lines, std::size_t lineBytes, std::string_view end) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (std::size_t index = 0; index < lines; ++index) {
        // syntheticLine leaves out one byte, hence the 1: for 40 bytes ending in CR LF it is asked
        // for 39, gives 38, and the ending makes 40.
        chunk += syntheticLine(index, lineBytes + 1 - end.size());
        chunk += end;
        if (chunk.size() >= (1 << 20)) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A stream stays failed, so this one test also covers the opening and the earlier writes.
    if (!out) throw std::runtime_error("cannot write the board " + path);
}
