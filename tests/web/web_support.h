// Helpers for tests that run the real bridge (and the real server) and talk
// to it over 127.0.0.1: the bridge on a port of its own choice, and a small
// WebSocket client built on Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ChildProcess.h"
#include "harness.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// pizarra-web in `cwd`, its console in files there; killed on destruction,
// and a test fails if it reported a fault.
class Bridge {
public:
    // Starts it with `args` before its three arguments (http port 0: the
    // system's pick; the server; its board) and waits until it takes
    // browsers.
    Bridge(const std::filesystem::path& cwd, std::uint16_t serverPort, const std::string& board,
           const std::vector<std::string>& options = {});
    // Starts it with the boards of a configuration file.
    Bridge(const std::filesystem::path& cwd, const std::filesystem::path& boards);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::uint16_t port() const { return httpPort; }
    pid_t pid() const { return process.pid(); }
    std::string out() const { return readFile(outFile); }
    bool waitFor(std::string_view needle, std::size_t times = 1, Millis limit = 5s) const;
    std::optional<int> waitExit(Millis limit) { return process.waitExit(limit); }

private:
    void start(const std::filesystem::path& cwd, const std::vector<std::string>& argv);

    std::filesystem::path outFile, errFile;
    ChildProcess process;
    std::uint16_t httpPort = 0;
};

struct Message {
    bool text = false;
    std::string data;
};

// A WebSocket client of the bridge, as a page is.
class WsClient {
public:
    // Connects to `path` with `origin` (the bridge's own page's when
    // empty), from the loopback address `from` (the system's pick when
    // empty).
    explicit WsClient(std::uint16_t port, std::string origin = {}, const std::string& from = {},
                      const std::string& path = "/ws");
    // The handshake's status: 101 when the bridge took it.
    static unsigned upgradeStatus(std::uint16_t port, const std::string& origin);

    // The next message, or nothing when the connection closes or `limit`
    // passes. The bridge's `paginas N` notices are set aside in `pages`.
    std::optional<Message> read(Millis limit = 5s);
    // Every message until none comes for `quiet`, at most `limit` in all.
    std::vector<Message> readUntilQuiet(Millis quiet = 700ms, Millis limit = 20s);
    void send(const std::string& message, bool binary = false);
    // The close frame's code and reason once the bridge closes.
    websocket::close_reason closeReason() const { return ws.reason(); }
    bool isOpen() const { return ws.is_open(); }
    // The N of each `paginas N` notice so far, in order; `waitPages` reads
    // until there are `count` (other messages are kept for `read`).
    std::vector<int> pages;
    bool waitPages(std::size_t count, Millis limit = 5s);
    // Lets the socket be read by nobody: a page that stopped reading.
    tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

    // The next board line, read out of the bridge's messages of many lines;
    // its text notices on the way (but `paginas N`) are kept in `notices`.
    // Nothing when the connection closes or `limit` passes.
    std::optional<std::string> readLine(Millis limit = 5s);
    // Reads until the notice `text` has come once more than `seen` times,
    // keeping the lines on the way for `readLine`.
    bool waitNotice(std::string_view text, std::size_t seen = 0, Millis limit = 10s);
    // The lines from the next `pizarra` to its `al dia`: the board as the
    // page is first given it.
    std::optional<std::vector<std::string>> readBoard(Millis limit = 10s);
    std::vector<std::string> notices;

private:
    bool readMessageOfLines(Millis limit);
    std::deque<std::string> lines;  // read and not yet taken
    std::optional<Message> readAny(Millis limit);

    std::deque<Message> early;  // read while waiting for notices
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
};

// One HTTP request to the bridge, the response whole.
http::response<http::string_body> httpRequest(std::uint16_t port, http::verb method, const std::string& target);

}  // namespace web
