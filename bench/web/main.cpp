// pizarra-web-bench: what the bridge costs and how fast it passes the board,
// on the real server and the real bridge, which follows the server's board
// file, with raw TCP clients of the server (as `nc` is) in the same run as
// the reference:
//
//   quiet    10,000 silent pages from 1,000 loopback addresses, each given
//            the board: the bridge's resident memory for each page, and the
//            sessions it holds with the server (its writers, whatever the
//            number of pages);
//   fanout   figures a raw client sends the server, each reaching those
//            10,000 pages: the time from the send to each page's receipt,
//            against raw clients of the server that receive the same figures
//            from its relay, paced by its pauses of 500 ms;
//   reload   one address reloading a 50 MB board in a loop: the replay of
//            another address's page alone and beside the loop;
//   replay   a board of 1,000,000 figures sent to one page, against a raw
//            client of the server replaying it.
//
// Three runs, each of every scenario in turn; the table gives the medians.
//
//   pizarra-web-bench [--quick] [--runs N] [--json FILE] [--bridge PATH]
//
// --bridge runs another build of pizarra-web with the same command line.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ChildProcess.h"
#include "Files.h"
#include "Limits.h"
#include "LineClient.h"
#include "Loopback.h"
#include "Proc.h"
#include "TempDir.h"
#include "Text.h"
#include "epoll.h"
#include "replaying.h"
#include "report.h"
#include "stats.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Sizes {
    std::size_t pages = 10'000;
    std::size_t pagesPerAddress = 10;
    std::size_t figures = 10;  // sent to the quiet pages, one after another
    std::size_t rawReceivers = 100;
    std::size_t reloadBytes = 50'000'000;
    std::size_t reloadSamples = 5;
    std::size_t replayFigures = 1'000'000;
    std::size_t runs = 3;
};

constexpr std::size_t pageThreads = 8;
constexpr std::size_t opening = 32;  // handshakes under way on each page thread
// What one address may be sent at once before the bridge paces its pages.
constexpr double replayBurst = 256.0 * 1024 * 1024;
constexpr auto replayBound = std::chrono::seconds(120);

std::string bridgePath = PIZARRA_WEB_PATH;

template <typename Condition>
void waitUntil(Condition condition, const std::string& what, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- the boards ----

std::string figureLine(std::size_t i) {
    return "circulo " + std::to_string(i % 1000) + " " + std::to_string(i / 1000 % 1000) + " 3 color=azul\n";
}

// Figures until the board holds `figures` of them or `bytes` bytes.
BoardShape writeBoard(const std::string& path, std::size_t figures, std::size_t bytes) {
    std::string text;
    BoardShape shape;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    while (shape.lines < figures && shape.bytes < bytes) {
        const std::string line = figureLine(shape.lines);
        text += line;
        ++shape.lines;
        shape.bytes += line.size();
        if (text.size() > (1 << 20)) {
            std::fwrite(text.data(), 1, text.size(), file);
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return shape;
}

// ---- the programs ----

// The server on a free port with the board file `board`, its console in
// `dir`, waiting for connections. Its port is taken below the ephemeral
// ones, where the benchmark's own closed connections wait out TIME_WAIT.
struct ServerProcess {
    ChildProcess process;
    std::uint16_t port = 0;
    std::string console;

    ServerProcess(const TempDir& dir, const std::string& board) : console((dir / "server.out").string()) {
        ChildOptions options;
        options.outFile = console;
        std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = static_cast<std::uint16_t>(20000 + random() % 12000);
            if (!portIsFree(port)) continue;
            process = ChildProcess({PIZARRA_SERVER_PATH, std::to_string(port), board}, options);
            if (listening()) return;
        }
        throw std::runtime_error("the server did not start:\n" + readFile(console));
    }
    std::size_t sessions() const { return countOf(readFile(console), "Saludo correcto"); }

private:
    bool listening() {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline && process.running()) {
            if (readFile(console).find("Esperando peticion...") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// pizarra-web bridging to `serverPort` and following `board`, its console
// in `dir`; once it takes browsers it has read the board. Its limits per
// address are its defaults; those per network let the thousand loopback
// addresses of a /16 hold the bench's pages.
struct BridgeProcess {
    ChildProcess process;
    std::uint16_t port = 0;

    BridgeProcess(const TempDir& dir, std::uint16_t serverPort, const std::string& board) {
        ChildOptions options;
        options.outFile = dir / "bridge.out";
        options.errFile = dir / "bridge.err";
        process = ChildProcess({bridgePath, "--max-pages-per-network", "100000", "--max-connections-per-network",
                                "100000", "0", "127.0.0.1:" + std::to_string(serverPort), board},
                               options);
        const std::string out = options.outFile.string();
        waitUntil(
            [&] {
                if (!process.running()) throw std::runtime_error("the bridge ended:\n" + readFile(out));
                return readFile(out).find("Esperando navegadores...") != std::string::npos;
            },
            "the bridge");
        const std::string console = readFile(out);
        port = static_cast<std::uint16_t>(std::stoi(console.substr(console.find("Puerto HTTP: ") + 13)));
    }
    pid_t pid() const { return process.pid(); }
};

std::string addressOf(std::size_t a, std::size_t b) {
    return "127." + std::to_string(a) + "." + std::to_string(b / 250 % 250) + "." + std::to_string(b % 250 + 1);
}

void prepare(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    ws.read_message_max(std::size_t{64} << 20);
}

std::string_view viewOf(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The number of a fanout figure, "texto 1 1 fanout N", in `lines`, or 0.
constexpr std::string_view fanoutPrefix = "texto 1 1 fanout ";
std::uint64_t fanoutIn(std::string_view lines) {
    const auto at = lines.find(fanoutPrefix);
    if (at == std::string_view::npos) return 0;
    std::uint64_t number = 0;
    const char* digits = lines.data() + at + fanoutPrefix.size();
    std::from_chars(digits, lines.data() + lines.size(), number);
    return number;
}

// ---- many pages ----

// Pages of the bridge, each from the address its number gives, read by a
// few threads with an event loop each. Every page is read until the end, so
// that it answers the bridge's pings and keeps its place.
class Pages {
public:
    Pages(std::uint16_t port, std::size_t count, std::size_t perAddress)
        : port(port), count(count), perAddress(perAddress), arrival(count) {
        for (std::size_t t = 0; t < pageThreads; ++t) loops.push_back(std::make_unique<Loop>());
        for (std::size_t i = 0; i < count; ++i) {
            Loop& loop = *loops[i % pageThreads];
            loop.pages.push_back(std::make_unique<Page>(loop.io, i));
        }
        for (auto& loop : loops) {
            for (std::size_t n = 0; n < opening; ++n) asio::post(loop->io, [this, &loop = *loop] { open(loop); });
            threads.emplace_back([&loop = *loop] { loop.io.run(); });
        }
    }
    // Each page is reset rather than closed, so that ten thousand closed
    // connections leave no port in TIME_WAIT.
    ~Pages() {
        for (auto& loop : loops) loop->io.stop();
        for (auto& thread : threads) thread.join();
        for (auto& loop : loops)
            for (auto& page : loop->pages) {
                beast::error_code ignored;
                beast::get_lowest_layer(page->ws).socket().set_option(asio::socket_base::linger(true, 0), ignored);
            }
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    std::size_t ready() const { return readyCount.load(); }
    std::size_t failed() const { return failedCount.load(); }
    // Pages told that every one of them is open.
    std::size_t toldAll() const { return toldCount.load(); }

    // From now, the time each page receives fanout figure `number`.
    void watch(std::uint64_t number) {
        arrived = 0;
        watched = number;
    }
    std::size_t received() const { return arrived.load(); }
    // Once every page has received it: the milliseconds each took since `sent`.
    std::vector<double> delaysSince(Clock::time_point sent) const {
        std::vector<double> delays;
        for (const auto& at : arrival) delays.push_back(millisecondsBetween(sent, at));
        return delays;
    }

private:
    struct Page {
        Page(asio::io_context& io, std::size_t index) : ws(io), index(index) {}
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        std::size_t index;
        bool board = false;  // its board has all come
        bool told = false;
        std::uint64_t seen = 0;  // the last fanout figure it received
    };
    struct Loop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        std::vector<std::unique_ptr<Page>> pages;  // only its thread touches them
        std::size_t next = 0;
    };

    void open(Loop& loop) {
        if (loop.next == loop.pages.size()) return;
        Page& page = *loop.pages[loop.next++];
        auto& socket = beast::get_lowest_layer(page.ws).socket();
        beast::error_code error;
        socket.open(tcp::v4(), error);
        if (!error) socket.bind(tcp::endpoint(asio::ip::make_address(addressOf(1, page.index / perAddress)), 0), error);
        if (error) return fail(loop);
        prepare(page.ws, port);
        beast::get_lowest_layer(page.ws).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [this, &loop, &page](beast::error_code e) {
                if (e) return fail(loop);
                page.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                                        [this, &loop, &page](beast::error_code f) {
                                            if (f) return fail(loop);
                                            read(loop, page);
                                        });
            });
    }

    void fail(Loop& loop) {
        ++failedCount;
        open(loop);
    }

    void read(Loop& loop, Page& page) {
        page.ws.async_read(page.buffer, [this, &loop, &page](beast::error_code error, std::size_t) {
            if (error) {
                if (!page.board) fail(loop);
                return;
            }
            const std::string_view message = viewOf(page.buffer);
            if (page.ws.got_text())
                notice(loop, page, message);
            else
                lines(page, message);
            page.buffer.consume(page.buffer.size());
            read(loop, page);
        });
    }

    void notice(Loop& loop, Page& page, std::string_view text) {
        if (text == "al dia" && !page.board) {
            page.board = true;
            ++readyCount;
            open(loop);
        } else if (text.starts_with("paginas ") && !page.told && std::stoul(std::string(text.substr(8))) == count) {
            page.told = true;
            ++toldCount;
        }
    }

    void lines(Page& page, std::string_view text) {
        const std::uint64_t number = fanoutIn(text);
        if (number == 0 || number != watched.load() || page.seen == number) return;
        page.seen = number;
        arrival[page.index] = Clock::now();
        ++arrived;  // after the time: whoever sees the count sees the time
    }

    std::uint16_t port;
    std::size_t count, perAddress;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::jthread> threads;
    std::atomic<std::size_t> readyCount{0}, failedCount{0}, toldCount{0};
    std::atomic<std::uint64_t> watched{0};
    std::atomic<std::size_t> arrived{0};
    std::vector<Clock::time_point> arrival;  // of each page, written by its thread
};

// ---- one page ----

struct Replayed {
    double seconds = 0;
    std::size_t bytes = 0;  // of board lines
};

// A page opened from `from` that reads the board to its "al dia" and leaves;
// the bytes of each message of lines are added to `taken` as they come.
Replayed replayPage(std::uint16_t port, const std::string& from, std::atomic<std::uint64_t>* taken = nullptr) {
    asio::io_context io{1};
    websocket::stream<beast::tcp_stream> ws(io);
    beast::flat_buffer buffer;
    Replayed replayed;
    bool done = false;
    std::string failure;
    const auto start = Clock::now();
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    prepare(ws, port);
    std::function<void()> read = [&] {
        ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
            if (error) {
                failure = "read: " + error.message();
                return;
            }
            if (!ws.got_text()) {
                replayed.bytes += buffer.size();
                if (taken != nullptr) *taken += buffer.size();
            } else if (viewOf(buffer) == "al dia") {
                replayed.seconds = secondsBetween(start, Clock::now());
                done = true;
                return;
            }
            buffer.consume(buffer.size());
            read();
        });
    };
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code error) {
            if (error) {
                failure = "connect: " + error.message();
                return;
            }
            ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws", [&](beast::error_code e) {
                if (e)
                    failure = "handshake: " + e.message();
                else
                    read();
            });
        });
    io.run_for(replayBound);
    if (!done) throw std::runtime_error("a page's replay: " + (failure.empty() ? "timed out" : failure));
    return replayed;
}

// ---- runs ----

// Each figure of every run, by name, for the medians and the table of runs.
class Runs {
public:
    void add(const std::string& name, double value) {
        if (!values.contains(name)) order.push_back(name);
        values[name].push_back(value);
    }
    double median(const std::string& name) const { return ::median(values.at(name)); }
    void print(std::ostream& out) const {
        out << "\nfigure | runs | median\n";
        for (const std::string& name : order) {
            out << name << " |";
            char text[32];
            for (const double value : values.at(name)) {
                std::snprintf(text, sizeof text, " %.4g", value);
                out << text;
            }
            std::snprintf(text, sizeof text, " | %.4g\n", median(name));
            out << text;
        }
    }

private:
    std::map<std::string, std::vector<double>> values;
    std::vector<std::string> order;
};

struct Boards {
    TempDir dir{"pizarra-web-bench-"};
    std::string quiet = (dir / "quiet.pz").string();
    std::string reload = (dir / "reload.pz").string();
    std::string replay = (dir / "replay.pz").string();
    BoardShape reloadShape, replayShape;

    explicit Boards(const Sizes& sizes) {
        writeBoard(quiet, 1, 1 << 20);
        reloadShape = writeBoard(reload, SIZE_MAX, sizes.reloadBytes);
        replayShape = writeBoard(replay, sizes.replayFigures, SIZE_MAX);
    }
};

// Raw clients of the server, each greeted and given the board's one line,
// then told apart by epoll: the time each receives fanout figure `number`.
class RawReceivers {
public:
    RawReceivers(std::uint16_t port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(LineClient::greeted(port));
            if (!clients.back().readLine(std::chrono::seconds(10)))
                throw std::runtime_error("a raw client got no board");
            epoll.watch(clients.back().fd(), static_cast<std::uint32_t>(i));
        }
    }
    std::vector<Clock::time_point> receive(std::uint64_t number) {
        std::vector<Clock::time_point> at(clients.size());
        std::size_t left = clients.size();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (left > 0) {
            if (Clock::now() > deadline) throw std::runtime_error("a raw client never got a figure");
            for (const std::uint32_t i : epoll.wait(deadline)) {
                LineClient& client = clients[i];
                client.drain();
                for (std::string line; client.takeLine(line);)
                    if (fanoutIn(line) == number && at[i] == Clock::time_point{}) {
                        at[i] = Clock::now();
                        --left;
                    }
            }
        }
        return at;
    }

private:
    std::vector<LineClient> clients;
    Epoll epoll;
};

void quietAndFanout(const Sizes& sizes, const Boards& boards, Runs& runs) {
    TempDir dir("pizarra-web-bench-");
    ServerProcess server(dir, boards.quiet);
    BridgeProcess bridge(dir, server.port, boards.quiet);
    waitUntil([&] { return server.sessions() == 3; }, "the bridge's writers");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = residentKiB(bridge.pid());
    Pages pages(bridge.port, sizes.pages, sizes.pagesPerAddress);
    Progress progress("pages open", sizes.pages);
    waitUntil(
        [&] {
            if (pages.failed() > 0) throw std::runtime_error("the bridge refused " + std::to_string(pages.failed()));
            progress.update(pages.ready());
            return pages.ready() == sizes.pages && pages.toldAll() == sizes.pages;
        },
        "every page's board", std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long loaded = residentKiB(bridge.pid());
    const double cpu = cpuSeconds(bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    runs.add("quiet: bridge cpu, % core", 100 * (cpuSeconds(bridge.pid()) - cpu) / 3);
    runs.add("quiet: rss idle, MiB", double(idle) / 1024);
    runs.add("quiet: rss with the pages, MiB", double(loaded) / 1024);
    runs.add("quiet: rss per page, KiB", double(loaded - idle) / double(sizes.pages));
    runs.add("quiet: server sessions", double(server.sessions()));

    note("fanout to the quiet pages");
    RawReceivers raw(server.port, sizes.rawReceivers);
    LineClient sender = LineClient::greeted(server.port);
    std::vector<double> viaPages, viaServer;
    for (std::uint64_t number = 1; number <= sizes.figures; ++number) {
        pages.watch(number);
        const auto sent = Clock::now();
        sender.send(std::string(fanoutPrefix) + std::to_string(number) + "\n");
        const auto rawAt = raw.receive(number);
        waitUntil([&] { return pages.received() == sizes.pages; }, "a figure to reach every page",
                  std::chrono::seconds(30));
        for (const double delay : pages.delaysSince(sent)) viaPages.push_back(delay);
        for (const auto& at : rawAt) viaServer.push_back(millisecondsBetween(sent, at));
    }
    const Summary page = summarize(viaPages), nc = summarize(viaServer);
    runs.add("fanout: to the pages p50, ms", page.p50);
    runs.add("fanout: to the pages p99, ms", page.p99);
    runs.add("fanout: to the pages max, ms", page.max);
    runs.add("fanout: to raw clients p50, ms", nc.p50);
    runs.add("fanout: to raw clients p99, ms", nc.p99);
    runs.add("fanout: to raw clients max, ms", nc.max);
}

void reload(const Sizes& sizes, const Boards& boards, Runs& runs, std::size_t run) {
    TempDir dir("pizarra-web-bench-");
    ServerProcess server(dir, boards.reload);
    BridgeProcess bridge(dir, server.port, boards.reload);
    // Each timed page comes from an address of its own, whose replay
    // budget is whole.
    std::size_t fresh = run * 1000;
    const auto timed = [&] {
        const Replayed replayed = replayPage(bridge.port, addressOf(3, fresh++));
        if (replayed.bytes != boards.reloadShape.bytes) throw std::runtime_error("a page got another board");
        return replayed.seconds;
    };
    std::vector<double> alone, beside;
    for (std::size_t i = 0; i < sizes.reloadSamples; ++i) alone.push_back(timed());
    const double nc = serverReplaySeconds(loopback(server.port), boards.reloadShape.lines);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reloaded{0};  // bytes the loop's pages were sent
    std::atomic<bool> failed{false};
    std::string failure;  // the loop's, read once it has ended
    double loopRate = 0;
    std::jthread loop([&] {
        try {
            while (!stop) replayPage(bridge.port, addressOf(2, 0), &reloaded);
        } catch (const std::exception& error) {
            failure = error.what();
            failed = true;
        }
    });
    {
        // Whatever ends this block ends the loop first.
        struct Ending {
            std::atomic<bool>& stop;
            ~Ending() { stop = true; }
        } ending{stop};
        // Past its burst the loop is paced: that is the loop as it goes on.
        waitUntil([&] { return failed || double(reloaded.load()) > replayBurst + double(boards.reloadShape.bytes); },
                  "the loop to spend its burst", std::chrono::seconds(120));
        const std::uint64_t before = reloaded;
        const auto from = Clock::now();
        for (std::size_t i = 0; i < sizes.reloadSamples && !failed; ++i) beside.push_back(timed());
        loopRate = double(reloaded - before) / secondsBetween(from, Clock::now()) / 1e6;
    }
    loop.join();
    if (!failure.empty()) throw std::runtime_error("the reloading loop: " + failure);
    runs.add("reload: replay alone, s", median(alone));
    runs.add("reload: raw client's replay, s", nc);
    runs.add("reload: replay beside the loop, s", median(beside));
    runs.add("reload: beside over alone", median(beside) / median(alone));
    runs.add("reload: the loop's pace, MB/s", loopRate);
}

void replay(const Boards& boards, Runs& runs, std::size_t run) {
    TempDir dir("pizarra-web-bench-");
    ServerProcess server(dir, boards.replay);
    BridgeProcess bridge(dir, server.port, boards.replay);
    double page = 0, nc = 0;
    const auto viaPage = [&] {
        const Replayed replayed = replayPage(bridge.port, addressOf(4, run));
        if (replayed.bytes != boards.replayShape.bytes) throw std::runtime_error("the page got another board");
        page = replayed.seconds;
    };
    const auto viaServer = [&] { nc = serverReplaySeconds(loopback(server.port), boards.replayShape.lines); };
    // In turn, each first every other run.
    if (run % 2 == 0) {
        viaPage();
        viaServer();
    } else {
        viaServer();
        viaPage();
    }
    runs.add("replay: to a page, s", page);
    runs.add("replay: to a raw client, s", nc);
}

void tabulate(const Sizes& sizes, const Boards& boards, const Runs& runs, Report& report) {
    const auto m = [&](const std::string& name) { return runs.median(name); };
    const std::string n = std::to_string(sizes.pages);
    report.add("quiet", "rss per page", m("quiet: rss per page, KiB"), "KiB")
        .goal("<= 10 KiB", m("quiet: rss per page, KiB") <= 10);
    report.add("quiet", "rss idle", m("quiet: rss idle, MiB"), "MiB");
    report.add("quiet", "rss " + n + " pages", m("quiet: rss with the pages, MiB"), "MiB");
    report.add("quiet", "cpu " + n + " pages", m("quiet: bridge cpu, % core"), "% core");
    report.add("quiet", "server sessions", m("quiet: server sessions"), "")
        .goal("= 3", m("quiet: server sessions") == 3);
    report.add("fanout", "to " + n + " pages p50", m("fanout: to the pages p50, ms"), "ms")
        .againstTime(m("fanout: to raw clients p50, ms"));
    report.add("fanout", "to " + n + " pages p99", m("fanout: to the pages p99, ms"), "ms")
        .againstTime(m("fanout: to raw clients p99, ms"))
        .goal("<= 100 ms", m("fanout: to the pages p99, ms") <= 100);
    report.add("fanout", "to " + n + " pages max", m("fanout: to the pages max, ms"), "ms")
        .againstTime(m("fanout: to raw clients max, ms"));
    report.add("reload", "replay alone", m("reload: replay alone, s"), "s")
        .againstTime(m("reload: raw client's replay, s"));
    report.add("reload", "replay beside the loop", m("reload: replay beside the loop, s"), "s");
    report.add("reload", "beside over alone", m("reload: beside over alone"), "")
        .goal("<= 1.2", m("reload: beside over alone") <= 1.2);
    report.add("reload", "the loop's pace", m("reload: the loop's pace, MB/s"), "MB/s");
    const double figures = double(boards.replayShape.lines), megabytes = double(boards.replayShape.bytes) / 1e6;
    report.add("replay", "time to a page", m("replay: to a page, s"), "s").againstTime(m("replay: to a raw client, s"));
    report.add("replay", "figures/s to a page", figures / m("replay: to a page, s"), "figures/s")
        .against(figures / m("replay: to a raw client, s"));
    report.add("replay", "MB/s to a page", megabytes / m("replay: to a page, s"), "MB/s")
        .against(megabytes / m("replay: to a raw client, s"));

    report.note("runs", "medians of " + std::to_string(sizes.runs) + " runs, each of every scenario in turn");
    report.note("quiet", n + " silent pages, " + std::to_string(sizes.pagesPerAddress) +
                             " from each loopback address, each given the one-line board; the bridge's memory "
                             "before them and with them; the server's sessions counted by its console");
    report.note("fanout", std::to_string(sizes.figures) + " figures, one after another, from a raw client of the " +
                              "server; baseline: " + std::to_string(sizes.rawReceivers) +
                              " raw clients of the server, which its relay gives each figure at the end of a pause");
    report.note("reload", std::to_string(boards.reloadShape.bytes) + " bytes, " +
                              std::to_string(boards.reloadShape.lines) +
                              " figures; each timed page from an address of its own; beside: while one address "
                              "reloads the board, past the burst its pages may take at once; baseline: a raw "
                              "client of the server");
    report.note("replay", std::to_string(boards.replayShape.lines) + " figures, " +
                              std::to_string(boards.replayShape.bytes) +
                              " bytes, to one page until its \"al dia\"; baseline: a raw client of the server");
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
            sizes = {200, 10, 3, 20, 2'000'000, 2, 20'000, 1};
        } else if (argument == "--runs" && i + 1 < argc) {
            sizes.runs = std::max<std::size_t>(1, std::stoul(argv[++i]));
        } else if (argument == "--bridge" && i + 1 < argc) {
            bridgePath = argv[++i];
        } else if (argument == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--quick] [--runs N] [--json FILE] [--bridge PATH]\n";
            return 2;
        }
    }
    try {
        const Boards boards(sizes);
        Runs runs;
        for (std::size_t run = 0; run < sizes.runs; ++run) {
            note("run " + std::to_string(run + 1) + ": quiet pages and fanout");
            quietAndFanout(sizes, boards, runs);
            note("run " + std::to_string(run + 1) + ": reload");
            reload(sizes, boards, runs, run);
            note("run " + std::to_string(run + 1) + ": replay");
            replay(boards, runs, run);
        }
        Report report;
        tabulate(sizes, boards, runs, report);
        report.print(std::cout);
        runs.print(std::cout);
        if (!json.empty()) report.writeJson(json, quick);
    } catch (const std::exception& error) {
        std::cerr << "pizarra-web-bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
