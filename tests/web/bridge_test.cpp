// The bridge over real sockets: the real pizarra-web between the real
// server and WebSocket clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "Proc.h"
#include "web_support.h"

namespace {

// A server on a board of its own and a bridge to it.
class BridgeTest : public ::testing::Test {
protected:
    // The order matters: the board is on disk before the server starts on it, and the bridge needs
    // the port that the listening server reports.
    void startWith(std::string_view initial, const std::vector<std::string>& options = {}) {
        writeFile(board(), initial);
        server = Server::listening(dir.path(), board().string());
        bridge = std::make_unique<Bridge>(dir.path(), server->port(), options);
    }
    std::filesystem::path board() const { return dir / "board.pz"; }

    // Members are destroyed in reverse order, so the bridge goes first, then the server, and the
    // directory that both were given goes last.
    TempDir dir;
    // This and the bridge stay null until startWith has run, so a test calls it before anything
    // else.
    std::unique_ptr<Server> server;
    std::unique_ptr<Bridge> bridge;
};

// Beast gives an empty value for a field that is absent, so a missing header fails the comparison
// instead of throwing.
std::string header(const http::response<http::string_body>& response, std::string_view name) {
    return std::string(response[name]);
}

// The query is ignored in choosing a file, and a target outside the fixed set is 404 however it is
// spelt. board.pz does exist in the directory the bridge is given, so its 404 is no accident of a
// missing file. /ws without an upgrade gets 426, and POST and DELETE get 405.
TEST_F(BridgeTest, ServesOnlyThePagesOwnFilesWithItsSecurityHeaders) {
    startWith("");
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* type;
    };
    const Case cases[] = {
        {http::verb::get, "/", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/?tablero=1", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/index.html", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/pizarra.js", 200, "text/javascript; charset=utf-8"},
        {http::verb::get, "/pizarra.css", 200, "text/css; charset=utf-8"},
        {http::verb::get, "/favicon.svg", 200, "image/svg+xml"},
        {http::verb::head, "/", 200, "text/html; charset=utf-8"},
        {http::verb::get, "/board.pz", 404, "text/plain; charset=utf-8"},
        {http::verb::get, "/../board.pz", 404, "text/plain; charset=utf-8"},
        {http::verb::get, "/%2e%2e/board.pz", 404, "text/plain; charset=utf-8"},
        {http::verb::get, "/etc/passwd", 404, "text/plain; charset=utf-8"},
        {http::verb::get, "//etc/passwd", 404, "text/plain; charset=utf-8"},
        {http::verb::get, "/index.html/", 404, "text/plain; charset=utf-8"},
        {http::verb::get, "/ws", 426, "text/plain; charset=utf-8"},
        {http::verb::post, "/", 405, "text/plain; charset=utf-8"},
        {http::verb::delete_, "/pizarra.js", 405, "text/plain; charset=utf-8"},
    };
    // The security headers are checked on the error answers too, not just on the pages.
    for (const auto& c : cases) {
        const auto response = httpRequest(bridge->port(), c.method, c.target);
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        EXPECT_EQ(header(response, "Content-Type"), c.type) << c.target;
        const std::string policy = header(response, "Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.target;
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << c.target;
        EXPECT_NE(policy.find("style-src 'self'"), std::string::npos) << c.target;
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << c.target;
    }
    // The policy's script-src 'self' makes a browser ignore inline scripts, so the page has to
    // load its script from a file of its own.
    const auto page = httpRequest(bridge->port(), http::verb::get, "/");
    EXPECT_NE(page.body().find("<script src=\"pizarra.js\""), std::string::npos);
    EXPECT_EQ(page.body().find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(httpRequest(bridge->port(), http::verb::head, "/").body(), "");
}

// Status 101 means the WebSocket was opened and 403 that the origin was refused before any session
// began.
TEST_F(BridgeTest, UpgradesOnlyFromItsOwnOriginUnlessTold) {
    startWith("");
    // The bridge listens on a port that differs from run to run, so its own origin has to be put
    // together here.
    const std::string own = "http://127.0.0.1:" + std::to_string(bridge->port());
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), own), 101u);
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), "http://evil.example"), 403u);
    // The same host with another port is another origin.
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), "http://127.0.0.1:1"), 403u);
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), ""), 403u) << "no Origin";
    EXPECT_TRUE(bridge->waitFor("Origen rechazado: http://evil.example\n"));
    // Three upgrades were refused in quick succession. The first got its own line and the other
    // two were counted, which gives the 2. The three must fall within one second for that number
    // to hold.
    EXPECT_TRUE(bridge->waitFor("Rechazos no mostrados desde 127.0.0.1: 2\n")) << "one line a second an address";

    TempDir elsewhere;
    // A second bridge to the same server, with one more origin admitted. Naming it does not open
    // the door to others, as the 403 below shows.
    Bridge admitting(elsewhere.path(), server->port(), {"--origin", "https://pizarra.example.org"});
    EXPECT_EQ(WsClient::upgradeStatus(admitting.port(), "https://pizarra.example.org"), 101u);
    EXPECT_EQ(WsClient::upgradeStatus(admitting.port(), "http://evil.example"), 403u);
    EXPECT_TRUE(admitting.waitFor("Origenes admitidos: el de la pagina, https://pizarra.example.org\n"));
}

TEST_F(BridgeTest, PassesEachLineAsOneBinaryMessageAndEachMessageAsOneFigure) {
    // The NUL in the middle would end a plain C string, so the literal goes through bytes.
    const std::string odd = bytes("nul\0y\xff\xfe bytes");
    // Four kinds of line in one board: one ended by CR LF, an empty one, one that is not valid
    // UTF-8, and a last one without its LF. The page gets four messages, with neither the CR nor
    // any LF in them.
    startWith(cat("circulo 10 10 5\r\n", "\n", odd, "\nlinea 0 0 20 20"));
    WsClient page(bridge->port());
    EXPECT_TRUE(bridge->waitFor("Navegador 1 conectado desde 127.0.0.1:"));
    const std::vector<std::string> replay{"circulo 10 10 5", "", odd, "linea 0 0 20 20"};
    for (const auto& expected : replay) {
        const auto message = page.read();
        ASSERT_TRUE(message) << expected;
        EXPECT_FALSE(message->text) << "board lines are bytes, not always UTF-8";
        EXPECT_EQ(message->data, expected);
    }
    LineClient other = LineClient::greeted(server->port());
    // A client of the server gets the board replayed first. Those four lines have to be read away
    // before a new figure can be told apart.
    for (std::size_t i = 0; i < replay.size(); ++i) ASSERT_TRUE(other.readLine());
    // Neither message carries an LF. The board below shows one after each, so a message becomes
    // exactly one line, even with a NUL inside it.
    page.send("punto 7 7");
    page.send(bytes("binaria\0 tambien"), true);
    EXPECT_TRUE(eventually([&] { return readFile(board()).ends_with(bytes("punto 7 7\nbinaria\0 tambien\n")); }));
    EXPECT_EQ(other.readLine(), bytes("binaria\0 tambien")) << "the newest, at the nc client's pause";
    other.send("rectangulo 2 2 8 4\n");
    // The next message the page reads is the other client's figure without its LF. The two figures
    // the page sent itself do not come back to it.
    const auto relayed = page.read(3s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->data, "rectangulo 2 2 8 4");
}

TEST_F(BridgeTest, CutsLinesOverOneMebibyte) {
    // 1 << 20 is 1048576 bytes, the longest line that still passes whole.
    const std::string whole(1 << 20, 'w');
    startWith(cat("antes\n", whole, "\n", std::string(3 << 20, 'c'), "\ndespues\n"));
    WsClient page(bridge->port());
    std::vector<Message> got;
    // Four lines on the board give five messages, because the cut line takes two: the text
    // "cortada" as a notice, then a binary message with its first 1024 bytes. A page relies on
    // that order to know that the next line is incomplete.
    for (int i = 0; i < 5; ++i) {
        auto message = page.read();
        ASSERT_TRUE(message) << "message " << i;
        got.push_back(std::move(*message));
    }
    EXPECT_EQ(got[0].data, "antes");
    EXPECT_EQ(got[1].data.size(), whole.size()) << "a line of exactly 1 MiB passes whole";
    // Text against binary is what separates the bridge's own notice from a board line that happens
    // to say "cortada".
    EXPECT_TRUE(got[2].text);
    EXPECT_EQ(got[2].data, "cortada");
    EXPECT_FALSE(got[3].text);
    EXPECT_EQ(got[3].data, std::string(1024, 'c')) << "the start of the cut line";
    EXPECT_EQ(got[4].data, "despues");
}

// Each page hears, in a text message of the bridge's own, how many pages
// the bridge has whenever that changes; the server's lines still pass whole.
TEST_F(BridgeTest, TellsEveryPageHowManyPagesThereAre) {
    startWith("punto 1 1\n");
    WsClient first(bridge->port());
    // The argument is how many notices to wait for, not how many pages: the second page waits for
    // 1 and finds the count 2 in it.
    ASSERT_TRUE(first.waitPages(1));
    {
        // The inner scope closes this page at its end, and that sets off the third notice to the
        // first page.
        WsClient second(bridge->port());
        ASSERT_TRUE(second.waitPages(1));
        EXPECT_EQ(second.pages, std::vector<int>{2});
        ASSERT_TRUE(first.waitPages(2));
        const auto line = second.read();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->data, "punto 1 1") << "the replay passes whole beside the notices";
    }
    ASSERT_TRUE(first.waitPages(3)) << "the second page has gone";
    EXPECT_EQ(first.pages, (std::vector<int>{1, 2, 1}));
    // The board line reached this page while it was waiting for notices. waitPages leaves it to be
    // read here.
    const auto line = first.read();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->data, "punto 1 1");
}

TEST_F(BridgeTest, RefusesMessagesTheServerCannotTakeAsOneFigure) {
    startWith("");
    struct Case {
        const char* name;
        std::string message;
        websocket::close_code code;
        const char* console;
    };
    const Case cases[] = {
        {"LF", "punto 1 1\npunto 2 2", websocket::close_code::policy_error, "figura con CR o LF"},
        {"CR", "punto 1 1\rpunto 2 2", websocket::close_code::policy_error, "figura con CR o LF"},
        {"over 1 MiB", std::string((1 << 20) + 1, 'x'), websocket::close_code::too_big, "figura de mas de 1 MiB"},
    };
    for (const auto& c : cases) {
        // A refusal closes the connection, so each case needs a page of its own.
        WsClient page(bridge->port());
        page.send(c.message);
        // An empty read means that the connection was closed. The close code is valid from then on
        // and tells a forbidden byte (policy_error) from a message that is too long (too_big).
        EXPECT_FALSE(page.read()) << c.name;
        EXPECT_EQ(page.closeReason().code, c.code) << c.name;
        EXPECT_TRUE(bridge->waitFor(c.console)) << c.name;
    }
    WsClient page(bridge->port());
    page.send("punto 3 3");
    // Comparing the whole file proves that no part of a refused message was written, not even the
    // half before its LF.
    EXPECT_TRUE(eventually([&] { return readFile(board()) == "punto 3 3\n"; })) << "nothing of the refused ones";
    EXPECT_EQ(countOf(server->out(), "punto 1 1"), 0u);
}

TEST_F(BridgeTest, TellsThePageWhenTheServerIsDownOrGoes) {
    startWith("punto 1 1\n");  // a byte first: a server that closes before one is full
    TempDir elsewhere;
    // Nobody listens on this port, so the bridge's connection to the server fails while the page's
    // connection to the bridge succeeds.
    Bridge toNobody(elsewhere.path(), freePort());
    WsClient refused(toNobody.port());
    // The upgrade itself goes through. The page then gets a close with a code and a reason, which
    // a failed upgrade would not let a browser script see.
    EXPECT_FALSE(refused.read());
    EXPECT_EQ(refused.closeReason().code, websocket::close_code::try_again_later);
    EXPECT_TRUE(std::string(refused.closeReason().reason).starts_with("servidor no disponible: "));
    EXPECT_TRUE(toNobody.waitFor("Servidor no disponible para el navegador 1.\r\nIOError: connect localhost:"));

    WsClient page(bridge->port());
    // Reading the first line makes sure the session is running before the server is stopped.
    // Otherwise the close could be that of a server never reached, which has another code.
    ASSERT_TRUE(page.read());
    ::kill(server->pid(), SIGTERM);
    EXPECT_FALSE(page.read());
    EXPECT_EQ(page.closeReason().code, websocket::close_code::service_restart);
    // It is number 1 again because each bridge numbers its own pages, and the refused one above
    // belonged to the other bridge.
    EXPECT_TRUE(bridge->waitFor("Navegador 1 desconectado\n"));
}

// A page that stops reading a large board holds its own session only: the
// bridge reads no more of that session's server side than one line, and
// the other pages go on being served.
TEST_F(BridgeTest, APageThatStopsReadingHoldsOnlyItsOwnSession) {
    // With its LF a line is 1024 bytes, so 64 * 1024 of them make the 64 MiB.
    const std::string line(1023, 'l');
    std::string large;
    for (int i = 0; i < 64 * 1024; ++i) large += line + "\n";  // 64 MiB
    startWith(large);
    WsClient stalled(bridge->port());  // never read
    // The stalled page's session has reached the server before the second page connects, so the
    // two really run side by side.
    ASSERT_TRUE(server->waitFor("Saludo correcto (Iniciando echo)"));
    WsClient reader(bridge->port());
    for (int i = 0; i < 64 * 1024; ++i) {
        const auto message = reader.read(10s);
        ASSERT_TRUE(message && message->data.size() == line.size()) << "line " << i;
    }
    LineClient sender = LineClient::greeted(server->port());
    // The sender is a client of the server like any other and has to take in the whole replay
    // before its own figure is sent.
    for (int i = 0; i < 64 * 1024; ++i) ASSERT_TRUE(sender.readLine()) << "the sender's replay, line " << i;
    sender.send("circulo 1 1 1\n");
    const auto relayed = reader.read(3s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->data, "circulo 1 1 1");
    // The limit is 48 MiB, below the 64 MiB of the board. A bridge that kept the stalled page's
    // lines in memory would go past it. The factor makes room for what sanitizers add.
    EXPECT_LT(residentKiB(bridge->pid()), 48 * 1024 * sanitizerMemoryFactor) << "no queue of the stalled page's board";
}

TEST(BridgeStop, EveryStopSignalClosesThePagesAndExitsWithZero) {
    // The signal ends the bridge, so every round builds a new board, server and bridge.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        writeFile(dir / "board.pz", "punto 1 1\n");
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        Bridge bridge(dir.path(), server->port());
        WsClient first(bridge.port()), second(bridge.port());
        // Both pages have received a line before the signal, so two running sessions are there to
        // be closed.
        ASSERT_TRUE(first.read());
        ASSERT_TRUE(second.read());
        ASSERT_EQ(::kill(bridge.pid(), signal), 0);
        EXPECT_FALSE(first.read());
        EXPECT_EQ(first.closeReason().code, websocket::close_code::going_away) << strsignal(signal);
        EXPECT_EQ(bridge.waitExit(3s), 0) << strsignal(signal);
        // The output is taken after the exit, when nothing more can be added to it.
        const std::string out = bridge.out();
        // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, so "SIG" is written
        // in front.
        EXPECT_NE(out.find(cat("Parada ordenada (SIG", sigabbrev_np(signal), ")\n")), std::string::npos) << out;
        EXPECT_EQ(countOf(out, "desconectado\n"), 2u) << out;
        EXPECT_TRUE(out.ends_with("Pasarela detenida\n")) << out;
    }
}

TEST(BridgeStartup, ReportsBadArgumentsAndABusyPort) {
    TempDir dir;
    ChildOptions options;
    options.outFile = dir / "out";
    options.errFile = dir / "err";
    ChildProcess usage({PIZARRA_WEB_BIN, "8080"}, options);
    EXPECT_EQ(usage.waitExit(5s), 1);
    // The comparison is exact: usage goes to standard output, with the program named as it was
    // started.
    EXPECT_EQ(readFile(dir / "out"), cat("Usage: ", PIZARRA_WEB_BIN, " [OPTION]... <http-port> <host>:<port>\n"));
    std::uint16_t busy = 0;
    // Holding the descriptor until the test ends keeps the port taken. listenLoopback writes the
    // port it got into busy.
    const Fd taken = listenLoopback(busy);
    ChildProcess clash({PIZARRA_WEB_BIN, std::to_string(busy), "localhost:1025"}, options);
    EXPECT_EQ(clash.waitExit(5s), 1);
    EXPECT_NE(readFile(dir / "out").find("Error en la ejecucion.\r\nIOError: bind: Address already in use\n"),
              std::string::npos)
        << readFile(dir / "out");
}

}  // namespace
