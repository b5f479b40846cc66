/*
 * Runs the bridge as a child process and speaks to it as a browser would. The `Bridge` constructor
 * returns only once the console shows that browsers are awaited, and takes from that output the
 * port for clients to connect to. A `WsClient` receives through `readAny`; `read` and `waitPages`
 * sort what it returns, page notices into `pages` and, while waiting for notices, other messages
 * into `early`, from which `read` serves first. `upgradeStatus` and `httpRequest` each open a
 * connection of their own for one exchange.
 */
#include "web_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

Bridge::Bridge(const fs::path& cwd, std::uint16_t serverPort, const std::vector<std::string>& options)
    : outFile(cwd / ".bridge-stdout"), errFile(cwd / ".bridge-stderr") {
    std::vector<std::string> argv{PIZARRA_WEB_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("0");
    argv.push_back("localhost:" + std::to_string(serverPort));
    ChildOptions childOptions;
    childOptions.workingDirectory = cwd;
    childOptions.outFile = outFile;
    childOptions.errFile = errFile;
    process = ChildProcess(argv, childOptions);
    if (!waitFor("Esperando navegadores...", 1, 20s))
        throw std::runtime_error("the bridge did not start:\n" + out() + readFile(errFile));
    const std::string console = out();
    const auto at = console.find("Puerto HTTP: ");
    // 13 is the length of the label; `stoi` stops at the first character after the digits.
    httpPort = static_cast<std::uint16_t>(std::stoi(console.substr(at + 13)));
}

Bridge::~Bridge() {
    // Stopped before its errors are read, so that the search covers what it wrote up to its end.
    process.stop();
    const std::string errors = readFile(errFile);
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"})
        if (errors.find(report) != std::string::npos) ADD_FAILURE() << "the bridge reported a fault:\n" << errors;
}

// Each try counts from the start of the console file, so earlier lines count too: to wait for a
// second occurrence, pass 2.
bool Bridge::waitFor(std::string_view needle, std::size_t times, Millis limit) const {
    return eventually([&] { return countOf(out(), needle) >= times; }, limit);
}

namespace {

std::string ownOrigin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

void handshake(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port, const std::string& origin) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // The decorator edits the upgrade request, so it must be set before the handshake. It holds a
    // copy of `origin` because the stream keeps it after this function returns.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    ws.read_message_max(64 * 1024 * 1024);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.handshake(host, "/ws");
}

}  // namespace

WsClient::WsClient(std::uint16_t port, std::string origin) {
    handshake(ws, port, origin.empty() ? ownOrigin(port) : origin);
}

// Written as plain HTTP so that a refusal comes back as a status instead of an exception from the
// handshake. An empty `origin` sends no such header here, while the constructor puts the bridge's
// own in its place.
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

std::optional<int> pagesNotice(const Message& message) {
    // Only text counts as a notice. The prefix is 8 characters long, so "paginas 3" gives 3.
    if (!message.text || !message.data.starts_with("paginas ")) return std::nullopt;
    return std::stoi(message.data.substr(8));
}

Millis leftUntil(std::chrono::steady_clock::time_point deadline) {
    // Never negative: once the deadline has passed, the read gets a limit of 0.
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace

std::optional<Message> WsClient::read(Millis limit) {
    if (!early.empty()) {
        Message message = std::move(early.front());
        early.pop_front();
        return message;
    }
    // One deadline for the whole call: notices that keep coming do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto message = readAny(leftUntil(deadline));
        if (!message) return message;
        const auto notice = pagesNotice(*message);
        if (!notice) return message;
        pages.push_back(*notice);
    }
}

bool WsClient::waitPages(std::size_t count, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `pages` is never emptied here, so notices that `read` set aside before count towards
    // `count`.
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
    // The handler writes to locals of this call, so it must have run before the function returns.
    ws.async_read(buffer, [&](const beast::error_code& failure, std::size_t) {
        done = true;
        error = failure;
    });
    // A context that ran out of work stays stopped, and `run_for` would return at once without
    // this.
    io.restart();
    io.run_for(limit);
    if (!done) {
        // The cancelled read still has to call its handler; running the context to its end does
        // that while `done` and `error` exist.
        beast::get_lowest_layer(ws).cancel();
        io.restart();
        io.run();
        return std::nullopt;
    }
    if (error) return std::nullopt;
    return Message{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

std::vector<Message> WsClient::readUntilQuiet(Millis quiet, Millis limit) {
    std::vector<Message> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each message starts the `quiet` wait afresh: with 700ms, messages 500ms apart are all
        // gathered, and a longer silence ends the loop.
        auto message = read(quiet);
        if (!message) break;
        messages.push_back(std::move(*message));
    }
    return messages;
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
    // The answer to a HEAD may announce a length but carries no body; without this the parser
    // would wait for bytes that never come.
    parser.skip(method == http::verb::head);
    http::read(stream, buffer, parser);
    return parser.release();
}
