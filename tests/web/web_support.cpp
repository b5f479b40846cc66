/*
 * Runs the bridge as a child process and talks to it over loopback as a browser would. Start-up
 * waits for a console line, then takes the HTTP port from the same console text. In the client,
 * readAny does the socket reads; read and waitPages sort page counts from other messages, while
 * readLine, waitNotice and readBoard split binary messages into lines. What is read on the way is
 * kept in members for later calls, except that readBoard drops the lines queued before its board.
 */
#include "web_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace web {

namespace fs = std::filesystem;

Bridge::Bridge(const fs::path& cwd, std::uint16_t serverPort, const std::string& board,
               const std::vector<std::string>& options)
    : outFile(cwd / ".bridge-stdout"), errFile(cwd / ".bridge-stderr") {
    std::vector<std::string> argv{PIZARRA_WEB_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("0");
    argv.push_back("localhost:" + std::to_string(serverPort));
    argv.push_back(board);
    start(cwd, argv);
}

Bridge::Bridge(const fs::path& cwd, const fs::path& boards)
    : outFile(cwd / ".bridge-stdout"), errFile(cwd / ".bridge-stderr") {
    start(cwd, {PIZARRA_WEB_BIN, "--boards", boards.string(), "0"});
}

void Bridge::start(const fs::path& cwd, const std::vector<std::string>& argv) {
    ChildOptions childOptions;
    childOptions.workingDirectory = cwd;
    childOptions.outFile = outFile;
    childOptions.errFile = errFile;
    process = ChildProcess(argv, childOptions);
    if (!waitFor("Esperando navegadores...", 1, 20s))
        throw std::runtime_error("the bridge did not start:\n" + out() + readFile(errFile));
    const std::string console = out();
    const auto at = console.find("Puerto HTTP: ");
    // The 13 is the length of "Puerto HTTP: ", and stoi stops at the first character that is no
    // digit, so "Puerto HTTP: 40123" gives 40123.
    httpPort = static_cast<std::uint16_t>(std::stoi(console.substr(at + 13)));
}

Bridge::~Bridge() {
    process.stop();
    const std::string errors = readFile(errFile);
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"})
        if (errors.find(report) != std::string::npos) ADD_FAILURE() << "the bridge reported a fault:\n" << errors;
}

bool Bridge::waitFor(std::string_view needle, std::size_t times, Millis limit) const {
    // The whole console file is read again at each poll, so `times` counts from the start of the
    // process, not from this call.
    return eventually([&] { return countOf(out(), needle) >= times; }, limit);
}

namespace {

std::string ownOrigin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

void handshake(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port, const std::string& origin,
               const std::string& from = {}, const std::string& path = "/ws") {
    if (!from.empty()) {
        // Binding needs an open socket and must precede the connect, which would otherwise pick
        // the local address itself; port 0 leaves the source port to the system.
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    }
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Set before the handshake, which calls it on the request it builds. It holds its own copy of
    // `origin` because the stream keeps it after this function returns.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    ws.read_message_max(64 * 1024 * 1024);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.handshake(host, path);
}

}  // namespace

WsClient::WsClient(std::uint16_t port, std::string origin, const std::string& from, const std::string& path) {
    // An empty origin becomes the bridge's own here, whereas in upgradeStatus it leaves the header
    // out.
    handshake(ws, port, origin.empty() ? ownOrigin(port) : origin, from, path);
}

unsigned WsClient::upgradeStatus(std::uint16_t port, const std::string& origin) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request{http::verb::get, "/ws", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    if (!origin.empty()) request.set(http::field::origin, origin);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.result_int();
}

namespace {

// Only a text message counts: "paginas 3" gives 3, the number starting after 8 characters, while a
// binary message with the same bytes stays data.
std::optional<int> pagesNotice(const Message& message) {
    if (!message.text || !message.data.starts_with("paginas ")) return std::nullopt;
    return std::stoi(message.data.substr(8));
}

Millis leftUntil(std::chrono::steady_clock::time_point deadline) {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace

std::optional<Message> WsClient::read(Millis limit) {
    // Messages set aside by waitPages are older than what is still on the socket, so they go
    // first; they were already found not to be page notices.
    if (!early.empty()) {
        Message message = std::move(early.front());
        early.pop_front();
        return message;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto message = readAny(leftUntil(deadline));
        if (!message) return message;
        const auto notice = pagesNotice(*message);
        if (!notice) return message;
        pages.push_back(*notice);
    }
}

// `count` is a total, not an increase: with one notice already in `pages`, waiting for 2 reads
// until one more comes.
bool WsClient::waitPages(std::size_t count, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pages.size() < count) {
        auto message = readAny(leftUntil(deadline));
        if (!message) return false;
        if (const auto notice = pagesNotice(*message))
            pages.push_back(*notice);
        else
            early.push_back(std::move(*message));
    }
    return true;
}

std::optional<Message> WsClient::readAny(Millis limit) {
    buffer.clear();
    bool done = false;
    beast::error_code error;
    ws.async_read(buffer, [&](const beast::error_code& failure, std::size_t) {
        done = true;
        error = failure;
    });
    // A context that ran out of work in an earlier read stays stopped, and run_for would return at
    // once without this.
    io.restart();
    io.run_for(limit);
    if (!done) {
        // The pending handler still refers to the locals `done` and `error`. Cancelling makes the
        // read finish, and run() calls the handler before they go out of scope.
        beast::get_lowest_layer(ws).cancel();
        io.restart();
        io.run();
        return std::nullopt;
    }
    if (error) return std::nullopt;
    return Message{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

// Page notices do not renew `quiet`, since read spends one limit across those it skips. A closed
// connection ends the loop as silence does.
std::vector<Message> WsClient::readUntilQuiet(Millis quiet, Millis limit) {
    std::vector<Message> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = read(quiet);
        if (!message) break;
        messages.push_back(std::move(*message));
    }
    return messages;
}

// One message: a notice is kept, a binary message's lines queued. False
// when none came.
bool WsClient::readMessageOfLines(Millis limit) {
    auto message = read(limit);
    if (!message) return false;
    if (message->text) {
        notices.push_back(std::move(message->data));
        return true;
    }
    std::string_view rest = message->data;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        // A tail without a newline is a line too, and then the whole rest goes: npos + 1 would
        // wrap to 0 and the loop would never advance. "a\n\nb" queues "a", "" and "b".
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return true;
}

std::optional<std::string> WsClient::readLine(Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines.empty())
        if (!readMessageOfLines(leftUntil(deadline))) return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    return line;
}

// A notice is not taken out once matched, so a caller waiting for a fresh one passes the count it
// already has: with 2 seen, the third ends the wait.
bool WsClient::waitNotice(std::string_view text, std::size_t seen, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(notices.begin(), notices.end(), text)) <= seen)
        if (!readMessageOfLines(leftUntil(deadline))) return false;
    return true;
}

std::optional<std::vector<std::string>> WsClient::readBoard(Millis limit) {
    const std::size_t starts = static_cast<std::size_t>(std::count(notices.begin(), notices.end(), "pizarra"));
    if (!waitNotice("pizarra", starts, limit)) return std::nullopt;
    // Messages are read one at a time, so the start notice is the last thing read and whatever is
    // queued came before it.
    lines.clear();
    const std::size_t ends = static_cast<std::size_t>(std::count(notices.begin(), notices.end(), "al dia"));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> board;
    while (static_cast<std::size_t>(std::count(notices.begin(), notices.end(), "al dia")) == ends) {
        // Queued lines are taken before the next message is read, so none is left over when the
        // end notice comes.
        if (!lines.empty()) {
            board.push_back(std::move(lines.front()));
            lines.pop_front();
            continue;
        }
        if (!readMessageOfLines(leftUntil(deadline))) return std::nullopt;
    }
    // What came after `al dia` stays queued.
    return board;
}

void WsClient::send(const std::string& message, bool binary) {
    ws.binary(binary);
    ws.write(boost::asio::buffer(message));
}

http::response<http::string_body> httpRequest(std::uint16_t port, http::verb method, const std::string& target) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A response to HEAD may announce a length but has no body; unless told, the parser would wait
    // for one.
    parser.skip(method == http::verb::head);
    http::read(stream, buffer, parser);
    return parser.release();
}

}  // namespace web
