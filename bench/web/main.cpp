// pizarra-web-bench: what the bridge adds to a board line's road, and what
// it costs to hold many quiet pages.
//
//   latency    a stand-in for the server sends a line at a known instant, to
//              the bridge's session (read by a WebSocket client through the
//              bridge) and to a direct TCP client, in turn; the added time
//              is the bridge's;
//   footprint  the bridge's CPU and resident memory with no page and with
//              1000 connected, silent WebSocket clients, on the real server,
//              and its memory once they have gone;
//   replay     200 pages reading a board of large lines at once: the bytes a
//              second the bridge passes, and its memory during and after.
//
//   pizarra-web-bench [--quick] [--json FILE] [--bridge PATH]
//
// --bridge runs another build of pizarra-web (an older one, to compare): it
// gets no options.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ChildProcess.h"
#include "Limits.h"
#include "LineClient.h"
#include "Loopback.h"
#include "Proc.h"
#include "TempDir.h"
#include "report.h"
#include "stats.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Sizes {
    std::size_t samples = 5000;
    std::size_t pages = 1000;
    double measureSeconds = 10;
    std::size_t replayPages = 200;
    std::size_t replayMiB = 8;
};

// The bridge under measure; the newest build unless --bridge names another.
std::string bridgePath = PIZARRA_WEB_PATH;

std::string slurp(const std::string& file) {
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, got);
        std::fclose(f);
    }
    return text;
}

template <typename Condition>
void waitUntil(Condition condition, const std::string& what, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The server on a free port with the board file `board`, its console in
// `dir`, waiting for connections.
struct ServerProcess {
    ChildProcess process;
    std::uint16_t port = freePort();

    ServerProcess(const TempDir& dir, const std::string& board) {
        ChildOptions options;
        options.outFile = dir / "server.out";
        process = ChildProcess({PIZARRA_SERVER_PATH, std::to_string(port), board}, options);
        const std::string out = options.outFile.string();
        waitUntil([&] { return slurp(out).find("Esperando peticion...") != std::string::npos; }, "the server");
    }
};

// pizarra-web bridging to `serverPort`, its console in `dir`.
struct BridgeProcess {
    ChildProcess process;
    std::uint16_t port = 0;

    BridgeProcess(const TempDir& dir, std::uint16_t serverPort) {
        ChildOptions options;
        options.outFile = dir / "bridge.out";
        options.errFile = dir / "bridge.err";
        // Every client of the benchmark comes from 127.0.0.1: the per-address
        // limits are lifted, the others stay.
        std::vector<std::string> argv{bridgePath};
        if (bridgePath == PIZARRA_WEB_PATH)
            argv.insert(argv.end(), {"--max-connections-per-address", "100000", "--max-pages-per-address", "100000"});
        argv.insert(argv.end(), {"0", "127.0.0.1:" + std::to_string(serverPort)});
        process = ChildProcess(argv, options);
        const std::string out = options.outFile.string();
        waitUntil([&] { return slurp(out).find("Esperando navegadores...") != std::string::npos; }, "the bridge");
        const std::string console = slurp(out);
        port = static_cast<std::uint16_t>(std::stoi(console.substr(console.find("Puerto HTTP: ") + 13)));
    }
};

void handshake(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

// ---- latency ----

// The stand-in's side of one session: takes the greeting, then sends.
Fd acceptGreeted(const Fd& listener) {
    Fd session = acceptOne(listener);
    std::string greeting;
    for (char byte = 0; byte != '\n';) {
        if (::recv(session.get(), &byte, 1, 0) != 1) throw std::runtime_error("no greeting from the bridge");
        greeting += byte;
    }
    if (greeting != ::greeting) throw std::runtime_error("a wrong greeting from the bridge");
    return session;
}

double sendAndTime(int from, const std::string& line, const std::function<void()>& receive) {
    const auto sent = Clock::now();
    if (::send(from, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("send failed");
    receive();
    return millisecondsBetween(sent, Clock::now());
}

void latency(Report& report, const Sizes& sizes) {
    TempDir dir("pizarra-web-bench-");
    std::uint16_t standInPort = 0;
    const Fd listener = listenLoopback(standInPort);
    BridgeProcess bridge(dir, standInPort);

    asio::io_context io;
    websocket::stream<beast::tcp_stream> page{io};
    handshake(page, bridge.port);
    const Fd toBridge = acceptGreeted(listener);

    LineClient direct(loopback(standInPort));
    const Fd toDirect = acceptOne(listener);
    {
        const int on = 1;
        ::setsockopt(toBridge.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(toDirect.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    const std::string line = "linea 0 0 20 20 color=azul grosor=0.3\n";
    beast::flat_buffer buffer;
    // The bridge's own text messages (the page count) are not lines.
    const auto viaBridge = [&] {
        do {
            buffer.clear();
            page.read(buffer);
        } while (page.got_text());
        if (buffer.size() != line.size() - 1) throw std::runtime_error("the page got another message");
    };
    const auto viaDirect = [&] {
        if (!direct.readLine(std::chrono::seconds(5))) throw std::runtime_error("the direct client got nothing");
    };
    std::vector<double> bridged, plain, added;
    Progress progress("latency", sizes.samples);
    for (std::size_t i = 0; i < sizes.samples; ++i) {
        // In turn, each first half of the time, so that neither always
        // finds the caches warmed by the other.
        double b = 0, d = 0;
        if (i % 2 == 0) {
            b = sendAndTime(toBridge.get(), line, viaBridge);
            d = sendAndTime(toDirect.get(), line, viaDirect);
        } else {
            d = sendAndTime(toDirect.get(), line, viaDirect);
            b = sendAndTime(toBridge.get(), line, viaBridge);
        }
        bridged.push_back(b);
        plain.push_back(d);
        added.push_back(b - d);
        progress.update(i + 1);
    }
    const Summary viaPage = summarize(bridged), floor = summarize(plain), extra = summarize(added);
    report.add("latency", "through the bridge p50", viaPage.p50, "ms").againstTime(floor.p50);
    report.add("latency", "through the bridge p99", viaPage.p99, "ms").againstTime(floor.p99);
    report.add("latency", "through the bridge max", viaPage.max, "ms").againstTime(floor.max);
    report.add("latency", "added p50", viaPage.p50 - floor.p50, "ms");
    report.add("latency", "added p99", viaPage.p99 - floor.p99, "ms").goal("< 1 ms", viaPage.p99 - floor.p99 < 1.0);
    report.add("latency", "added per sample p99", extra.p99, "ms");
    report.note("latency", "baseline: a direct TCP client of the same stand-in server, in the same run");
}

// ---- footprint ----

// Silent pages: each connects, takes the board's one line, and waits.
class SilentPages {
public:
    SilentPages(std::uint16_t port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            pages.push_back(std::make_unique<Page>(io));
            start(*pages.back(), port);
        }
        runner = std::thread([this] { io.run(); });
    }
    ~SilentPages() {
        io.stop();
        runner.join();
    }
    std::size_t ready() const { return replayed.load(); }

private:
    struct Page {
        explicit Page(asio::io_context& io) : ws(io) {}
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
    };

    void start(Page& page, std::uint16_t port) {
        // The handshake is synchronous, a page at a time, as browsers of
        // people opening the page one by one would come.
        handshake(page.ws, port);
        readLine(page);
    }

    // The bridge's own text messages (the page count) are not the line.
    void readLine(Page& page) {
        page.ws.async_read(page.buffer, [this, &page](const beast::error_code& error, std::size_t) {
            if (error) return;
            page.buffer.clear();
            if (page.ws.got_text()) return readLine(page);
            ++replayed;
            idle(page);
        });
    }

    // Notices go on coming as pages open; they are read and dropped.
    static void idle(Page& page) {
        page.ws.async_read(page.buffer, [&page](const beast::error_code& error, std::size_t) {
            if (error) return;
            page.buffer.clear();
            idle(page);
        });
    }

    asio::io_context io;
    std::vector<std::unique_ptr<Page>> pages;
    std::atomic<std::size_t> replayed{0};
    std::thread runner;
};

struct Usage {
    double cpuPercent = 0;
    double residentKiB = 0;
};

Usage measure(pid_t pid, double seconds) {
    const auto start = Clock::now();
    const double cpu = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return {100 * (cpuSeconds(pid) - cpu) / secondsBetween(start, Clock::now()), static_cast<double>(residentKiB(pid))};
}

void footprint(Report& report, const Sizes& sizes) {
    TempDir dir("pizarra-web-bench-");
    const std::string board = (dir / "board.pz").string();
    if (FILE* f = std::fopen(board.c_str(), "wb")) {
        std::fputs("circulo 10 10 5\n", f);
        std::fclose(f);
    }
    const ServerProcess server(dir, board);
    BridgeProcess bridge(dir, server.port);
    const Usage idle = measure(bridge.process.pid(), sizes.measureSeconds / 2);
    {
        SilentPages pages(bridge.port, sizes.pages);
        waitUntil([&] { return pages.ready() == sizes.pages; }, "every page's replay", std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Usage loaded = measure(bridge.process.pid(), sizes.measureSeconds);
        const std::string n = std::to_string(sizes.pages);
        report.add("footprint", "cpu idle", idle.cpuPercent, "% core");
        report.add("footprint", "cpu " + n + " pages", loaded.cpuPercent, "% core")
            .goal("< 2 %", loaded.cpuPercent < 2.0);
        report.add("footprint", "rss idle", idle.residentKiB / 1024, "MiB");
        report.add("footprint", "rss " + n + " pages", loaded.residentKiB / 1024, "MiB")
            .against(idle.residentKiB / 1024);
        report.add("footprint", "rss per page", (loaded.residentKiB - idle.residentKiB) / double(sizes.pages), "KiB");
        report.add("footprint", "descriptors " + n + " pages", double(openDescriptors(bridge.process.pid())), "");
    }
    waitUntil([&] { return openDescriptors(bridge.process.pid()) < 20; }, "the pages to close");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    report.add("footprint", "rss after they closed", double(residentKiB(bridge.process.pid())) / 1024, "MiB");
    report.note("footprint", "each page holds a WebSocket and a session with the real server (one line of board)");
}

// ---- replay ----

// Pages that read the whole board as fast as they can, on a few threads.
class ReadingPages {
public:
    ReadingPages(std::uint16_t port, std::size_t count, std::size_t lines) : lines(lines) {
        for (std::size_t i = 0; i < count; ++i) {
            pages.push_back(std::make_unique<Page>(io));
            handshake(pages.back()->ws, port);
        }
    }
    // Starts every page reading; returns once all have read `lines` lines.
    void readAll() {
        for (auto& page : pages) read(*page);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        for (auto& thread : threads) thread.join();
    }
    std::uint64_t bytes() const { return total.load(); }

private:
    struct Page {
        explicit Page(asio::io_context& io) : ws(io) {}
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        std::size_t got = 0;
    };

    void read(Page& page) {
        page.ws.async_read(page.buffer, [this, &page](const beast::error_code& error, std::size_t size) {
            if (error) return;
            page.buffer.clear();
            if (page.ws.got_text()) return read(page);  // a notice of the bridge's own, not a line
            total += size;
            if (++page.got < lines) read(page);
        });
    }

    asio::io_context io;
    std::vector<std::unique_ptr<Page>> pages;
    std::size_t lines;
    std::atomic<std::uint64_t> total{0};
};

void replay(Report& report, const Sizes& sizes) {
    TempDir dir("pizarra-web-bench-");
    const std::string board = (dir / "board.pz").string();
    const std::string line = "texto 1 1 " + std::string(16 * 1024 - 11, 'r') + "\n";
    const std::size_t lines = sizes.replayMiB * 1024 * 1024 / line.size();
    if (FILE* f = std::fopen(board.c_str(), "wb")) {
        for (std::size_t i = 0; i < lines; ++i) std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    const ServerProcess server(dir, board);
    BridgeProcess bridge(dir, server.port);
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), residentKiB(bridge.process.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    double seconds = 0;
    std::uint64_t bytes = 0;
    {
        ReadingPages pages(bridge.port, sizes.replayPages, lines);
        const auto start = Clock::now();
        pages.readAll();
        seconds = secondsBetween(start, Clock::now());
        bytes = pages.bytes();
    }
    done = true;
    sampler.join();
    waitUntil([&] { return openDescriptors(bridge.process.pid()) < 20; }, "the pages to close");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string n = std::to_string(sizes.replayPages);
    report.add("replay", n + " pages throughput", double(bytes) / seconds / (1024 * 1024), "MiB/s");
    report.add("replay", n + " pages time", seconds, "s");
    report.add("replay", "rss peak", double(peak.load()) / 1024, "MiB");
    report.add("replay", "rss after they closed", double(residentKiB(bridge.process.pid())) / 1024, "MiB");
    report.note("replay", "each page reads the whole board (" + std::to_string(sizes.replayMiB) +
                              " MiB in 16 KiB lines) at once, on four client threads");
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN);
    Sizes sizes;
    std::string json;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick") {
            quick = true;
            sizes = {300, 100, 1, 20, 1};
        } else if (argument == "--bridge" && i + 1 < argc) {
            bridgePath = argv[++i];
        } else if (argument == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--quick] [--json FILE] [--bridge PATH]\n";
            return 2;
        }
    }
    try {
        Report report;
        latency(report, sizes);
        footprint(report, sizes);
        replay(report, sizes);
        report.print(std::cout);
        if (!json.empty()) report.writeJson(json, quick);
    } catch (const std::exception& error) {
        std::cerr << "pizarra-web-bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
