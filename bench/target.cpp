#include "target.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr int launchAttempts = 5;
constexpr auto listenBound = std::chrono::seconds(10);

// Listening means a connect succeeds; a process that exits will never listen.
std::optional<double> waitListening(ChildProcess& process, std::uint16_t port, Clock::time_point spawned) {
    const Endpoint endpoint = loopback(port);
    while (Clock::now() - spawned < listenBound) {
        if (probe(endpoint)) return millisecondsBetween(spawned, Clock::now());
        if (!process.running()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    throw std::runtime_error("not listening after 10 s");
}

// The running board may be empty: one figure makes sure it has a line.
void seedFigure(const Endpoint& endpoint) {
    LineSocket seeder(connectTo(endpoint));
    seeder.send(std::string(greeting) + "bench seed\n");
    // Closing at once could reset the connection before the figure is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

Launched launchListening(const std::function<std::vector<std::string>(std::uint16_t)>& argvFor,
                         const std::string& what) {
    for (int attempt = 0; attempt < launchAttempts; ++attempt) {
        const std::uint16_t port = freePort();
        const auto argv = argvFor(port);
        const auto spawned = Clock::now();
        ChildProcess process(argv);
        if (const auto startup = waitListening(process, port, spawned))
            return {std::move(process), port, *startup};
    }
    throw std::runtime_error(what + " did not start listening in " + std::to_string(launchAttempts) +
                             " attempts");
}

Workspace::Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pizarra-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    dir_ = pattern;
}

Workspace::~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Server Lab::server(const std::string& name, std::size_t lines, std::size_t lineBytes) {
    Server server;
    if (options.external()) {
        server.endpoint = {parseLoopback(options.host), options.port};
        server.pid = options.pid;
        server.board = options.board;
        if (lines > 0) seedFigure(server.endpoint);
        return server;
    }
    server.board = workspace_.path(name + ".pz");
    writeBoard(server.board, lines, lineBytes);
    const std::string binary = options.server;
    const std::string board = server.board;
    Launched launched = launchListening(
        [&](std::uint16_t port) { return std::vector<std::string>{binary, std::to_string(port), board}; },
        "the server " + binary);
    server.endpoint = loopback(launched.port);
    server.pid = launched.process.pid();
    server.startupMs = launched.startupMs;
    server.process = std::move(launched.process);
    return server;
}

std::string syntheticLine(std::size_t index, std::size_t bytes) {
    std::string line(bytes - 1, 'x');
    char prefix[32];
    const int length = std::snprintf(prefix, sizeof prefix, "linea %zu ", index);
    line.replace(0, std::min<std::size_t>(static_cast<std::size_t>(length), line.size()), prefix,
                 std::min<std::size_t>(static_cast<std::size_t>(length), line.size()));
    return line;
}

void writeBoard(const std::string& path, std::size_t lines, std::size_t lineBytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (std::size_t index = 0; index < lines; ++index) {
        chunk += syntheticLine(index, lineBytes);
        chunk += '\n';
        if (chunk.size() >= (1 << 20)) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write the board " + path);
}
