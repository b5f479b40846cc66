// The bridge over real sockets: the real pizarra-web between the real
// server and WebSocket clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "Proc.h"
#include "web_support.h"

namespace web {

namespace {

// Runs the real bridge between a server and test clients, and compares what pages read, what the
// board file holds and what the processes print. BridgeTest brings up board file, server and
// bridge in that order through startWith, and KeyedBoardTest adds a keys file and a state
// directory. A page's line travels through the bridge to the server and into the file, and comes
// back to the pages from there. A line read back is therefore already stored, and several tests
// rely on this to read the file without polling. The last tests start their processes themselves,
// to cover many boards, stop signals and startup errors.
void appendFile(const std::filesystem::path& file, std::string_view text) {
    // Append mode writes at the end of the existing file without replacing it, so a reader that
    // has it open sees it grow. The stream's destructor flushes, so the bytes are in the file when
    // this returns.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
}

// A server on a board of its own and a bridge to it.
class BridgeTest : public ::testing::Test {
protected:
    void startWith(std::string_view initial, const std::vector<std::string>& options = {}) {
        // The board is written before the server starts, so its lines are old content to be
        // replayed and not live ones.
        writeFile(board(), initial);
        server = Server::listening(dir.path(), board().string());
        // The bridge comes last because it needs the port that listening() settled on.
        bridge = std::make_unique<Bridge>(dir.path(), server->port(), board().string(), options);
    }
    std::filesystem::path board() const { return dir / "board.pz"; }

    // Members are destroyed in reverse order: the bridge goes first, then the server, and the
    // directory that holds their files last. Keep dir declared above the other two.
    TempDir dir;
    std::unique_ptr<Server> server;
    std::unique_ptr<Bridge> bridge;
};

std::string header(const http::response<http::string_body>& response, std::string_view name) {
    // Beast returns an empty string for a field that is absent, so a missing header shows as a
    // failed comparison and not as an exception.
    return std::string(response[name]);
}

TEST_F(BridgeTest, ServesOnlyThePagesOwnFilesWithItsSecurityHeaders) {
    startWith("");
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* type;
    };
    // The query after / is ignored. board.pz does exist in the fixture's directory and still gives
    // 404, asked for plainly or through dots, percent-encoded or not. A plain GET of /ws gives 426
    // as it asks for no upgrade, and other methods give 405 even on a path that is served.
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
    for (const auto& c : cases) {
        const auto response = httpRequest(bridge->port(), c.method, c.target);
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        EXPECT_EQ(header(response, "Content-Type"), c.type) << c.target;
        // The headers are checked for every row, so error answers must carry them as well as
        // pages.
        const std::string policy = header(response, "Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.target;
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << c.target;
        EXPECT_NE(policy.find("style-src 'self'"), std::string::npos) << c.target;
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << c.target;
    }
    const auto page = httpRequest(bridge->port(), http::verb::get, "/");
    // The script's address is relative, which lets the same page work below /b/<name>/ too.
    EXPECT_NE(page.body().find("<script src=\"pizarra.js\""), std::string::npos);
    EXPECT_EQ(page.body().find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(httpRequest(bridge->port(), http::verb::head, "/").body(), "");
}

TEST_F(BridgeTest, UpgradesOnlyFromItsOwnOriginUnlessTold) {
    startWith("");
    // An origin is scheme, host and port together. The same host with port 1 is refused below for
    // that reason.
    const std::string own = "http://127.0.0.1:" + std::to_string(bridge->port());
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), own), 101u);
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), "http://evil.example"), 403u);
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), "http://127.0.0.1:1"), 403u);
    EXPECT_EQ(WsClient::upgradeStatus(bridge->port(), ""), 403u) << "no Origin";
    EXPECT_TRUE(bridge->waitFor("Origen rechazado: http://evil.example\n"));
    // Three upgrades were refused close together: the first has a line of its own and the other
    // two are counted, hence origin 2.
    EXPECT_TRUE(bridge->waitFor("Rechazos no mostrados: origin 2\n")) << "one line a second an address";

    TempDir elsewhere;
    // A second bridge on the same server and board, told to admit one more origin; others must
    // still be refused.
    Bridge admitting(elsewhere.path(), server->port(), board().string(), {"--origin", "https://pizarra.example.org"});
    EXPECT_EQ(WsClient::upgradeStatus(admitting.port(), "https://pizarra.example.org"), 101u);
    EXPECT_EQ(WsClient::upgradeStatus(admitting.port(), "http://evil.example"), 403u);
    EXPECT_TRUE(admitting.waitFor("Origenes admitidos: el de la pagina, https://pizarra.example.org\n"));
}

// The page is given what is still on the board (removals applied, removal
// lines left out), then every line as the board stores it, whoever drew it
// and however many came within one of the server's pauses.
TEST_F(BridgeTest, GivesEveryPageTheBoardThenEveryLineInTheBoardsOrder) {
    // bytes() takes the length from the array, so the NUL does not end the string as it would in a
    // conversion from const char*.
    const std::string odd = bytes("nul\0y\xff\xfe bytes");
    // CR LF, a lone LF and a lone CR each end a line here, which makes six lines. The page is to
    // read four of them: punto 7 7 and the borrar after it are left out.
    startWith(cat("circulo 10 10 5\r\n", "\n", odd, "\npunto 7 7\rborrar 6a1c22441155a371\nlinea 0 0 20 20\n"));
    WsClient page(bridge->port());
    EXPECT_TRUE(bridge->waitFor("Navegador 1 conectado desde 127.0.0.1:"));
    EXPECT_EQ(page.readBoard(), (std::vector<std::string>{"circulo 10 10 5", "", odd, "linea 0 0 20 20"}));

    LineClient other = LineClient::greeted(server->port());
    // This client gets all six lines, removal included. They have to be read off before anything
    // live can be compared.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(other.readLine()) << "the nc client's replay";
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += "punto " + std::to_string(i) + " 1\n";
    // Six lines leave in a single send, so they can reach the server together. The page must still
    // get them one by one and in order.
    other.send(burst + "borrar todo\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(page.readLine(), "punto " + std::to_string(i) + " 1") << "every one";
    EXPECT_EQ(page.readLine(), "borrar todo") << "a live removal is the page's to apply";

    page.send("punto 8 8 n=pagina1.1");
    page.send(bytes("binaria\0 tambien"), true);
    EXPECT_EQ(page.readLine(), "punto 8 8 n=pagina1.1") << "a page's own line comes back from the board";
    EXPECT_EQ(page.readLine(), bytes("binaria\0 tambien"));
    // The page has just read both lines back, so they are in the file by now and no waiting is
    // needed.
    EXPECT_TRUE(readFile(board()).ends_with(bytes("borrar todo\npunto 8 8 n=pagina1.1\nbinaria\0 tambien\n")));
    EXPECT_EQ(other.readLine(), bytes("binaria\0 tambien")) << "the server still relays to its own clients";
}

// A page that sends a numbered line again (it had no word of it before a
// reconnection) has it stored once; any number of pages take three server
// sessions in all.
TEST_F(BridgeTest, StoresEachNumberedLineOnceThroughItsFewSessions) {
    startWith("");
    std::vector<std::unique_ptr<WsClient>> pages;
    // Page 7 sends nothing in the cases below and serves as the observer of what was stored.
    for (int i = 0; i < 8; ++i) pages.push_back(std::make_unique<WsClient>(bridge->port()));
    for (auto& page : pages) ASSERT_TRUE(page->readBoard());
    struct Case {
        std::size_t from;
        const char* line;
        bool stored;
    };
    // The number decides, not the sender or the rest of the line. abc.1 is stored from page 0 and
    // dropped from pages 1 and 3, and abc.2 is dropped from page 4 although its figure differs
    // from the one stored. In the last row the same word is part of a label, so the line passes.
    const Case cases[] = {
        {0, "punto 1 1 n=abc.1", true},
        {1, "punto 1 1 n=abc.1", false},
        {2, "punto 2 2 n=abc.2", true},
        {3, "punto 1 1 n=abc.1", false},
        {4, "texto 1 1 n=abc.2 -- una etiqueta", false},
        {5, "texto 1 1 esto n=abc.2", true},  // a label's words are no number
    };
    std::string expected;
    for (const auto& c : cases) {
        pages[c.from]->send(c.line);
        // The next line stored shows whether this one was: each is followed
        // by a line of no number, which is always stored.
        pages[c.from]->send("punto 0 0");
        // When the line was dropped, the next thing page 7 reads must be the marker. A duplicate
        // that got through would appear in its place and fail there.
        if (c.stored) {
            EXPECT_EQ(pages[7]->readLine(), c.line);
        }
        EXPECT_EQ(pages[7]->readLine(), "punto 0 0") << c.line;
        expected += std::string(c.stored ? c.line + std::string("\n") : "") + "punto 0 0\n";
    }
    // Three stored lines and six markers, nine lines in all. Comparing the whole file also catches
    // an extra line that no page was sent.
    EXPECT_EQ(readFile(board()), expected);
    // Eight pages and still three greetings: sessions belong to the bridge and are shared by its
    // pages.
    EXPECT_EQ(countOf(server->out(), "Saludo correcto"), 3u) << server->out();
}

TEST_F(BridgeTest, CutsLinesOverOneMebibyte) {
    // The line has 1048576 bytes without its LF, so the limit counts the text and not the line
    // end.
    const std::string whole(1 << 20, 'w');
    startWith(cat("antes\n", whole, "\n", std::string(3 << 20, 'c'), "\ndespues\n"));
    WsClient page(bridge->port());
    std::vector<Message> got;
    // Messages are read raw here, because readBoard would hide how lines are grouped. The seven
    // are the opening notice, three board lines, the cut notice with its cut line after it counted
    // among them, and the closing notice.
    for (int i = 0; i < 7; ++i) {
        auto message = page.read();
        ASSERT_TRUE(message) << "message " << i;
        got.push_back(std::move(*message));
    }
    EXPECT_EQ(got[0].data, "pizarra");
    EXPECT_EQ(got[1].data, "antes\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing a mebibyte of text twice.
    EXPECT_TRUE(got[2].data == whole + "\n") << "a line of exactly 1 MiB passes whole, alone";
    EXPECT_TRUE(got[3].text);
    // The notice is a text message and comes just before the line it speaks of, whose data is not
    // text. That keeps it apart from a board line that happens to read cortada.
    EXPECT_EQ(got[3].data, "cortada");
    EXPECT_FALSE(got[4].text);
    // Of the 3 MiB line the first 1 MiB is sent with an LF added. The other 2 MiB are skipped, and
    // the next message goes on with the line after it.
    EXPECT_TRUE(got[4].data == std::string(1 << 20, 'c') + "\n") << "the start of the cut line, alone";
    EXPECT_EQ(got[5].data, "despues\n");
    EXPECT_EQ(got[6].data, "al dia");
}

// Each page hears, in a text message of the bridge's own, how many pages
// the bridge has whenever that changes; the board's lines still pass whole.
TEST_F(BridgeTest, TellsEveryPageHowManyPagesThereAre) {
    startWith("punto 1 1\n");
    WsClient first(bridge->port());
    ASSERT_TRUE(first.waitPages(1));
    {
        // The inner block ends this page's life, and its destruction is what brings the count down
        // again.
        WsClient second(bridge->port());
        ASSERT_TRUE(second.waitPages(1));
        // The newcomer is counted before it is told, so its first notice is already 2 and it does
        // not see a 1.
        EXPECT_EQ(second.pages, std::vector<int>{2});
        ASSERT_TRUE(first.waitPages(2));
        EXPECT_EQ(second.readBoard(), std::vector<std::string>{"punto 1 1"}) << "beside the notices";
    }
    ASSERT_TRUE(first.waitPages(3)) << "the second page has gone";
    // One notice for each change: alone, joined by the second page, alone again.
    EXPECT_EQ(first.pages, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(first.readBoard(), std::vector<std::string>{"punto 1 1"});
}

TEST_F(BridgeTest, RefusesMessagesTheServerCannotTakeAsOneFigure) {
    startWith("");
    struct Case {
        const char* name;
        std::string message;
        websocket::close_code code;
        const char* console;
    };
    // The last message is 1048577 characters, a single one over the limit. The first two would be
    // two lines once stored, so they are refused whole and not split.
    const Case cases[] = {
        {"LF", "punto 1 1\npunto 2 2", websocket::close_code::policy_error, "figura con CR o LF"},
        {"CR", "punto 1 1\rpunto 2 2", websocket::close_code::policy_error, "figura con CR o LF"},
        {"over 1 MiB", std::string((1 << 20) + 1, 'x'), websocket::close_code::too_big, "figura de mas de 1 MiB"},
    };
    for (const auto& c : cases) {
        WsClient page(bridge->port());
        page.send(c.message);
        // A page may still be getting the board's first messages, so reading goes on until nothing
        // comes. The close code can be looked at after that.
        EXPECT_TRUE(eventually([&] { return !page.read(); })) << c.name;
        EXPECT_EQ(page.closeReason().code, c.code) << c.name;
        EXPECT_TRUE(bridge->waitFor(c.console)) << c.name;
    }
    // The refused pages are closed, so a new one is needed to show that the bridge still takes
    // figures.
    WsClient page(bridge->port());
    page.send("punto 3 3");
    EXPECT_TRUE(eventually([&] { return readFile(board()) == "punto 3 3\n"; })) << "nothing of the refused ones";
    // The server's console is searched as well, to show that not even the half before the line
    // break was passed on.
    EXPECT_EQ(countOf(server->out(), "punto 1 1"), 0u);
}

// The server away: the pages stay, are told, and what they send meanwhile
// is stored once the server is back, once each, in order.
TEST_F(BridgeTest, KeepsThePagesAndTheirFiguresWhileTheServerIsAway) {
    startWith("punto 1 1\n");
    WsClient page(bridge->port());
    ASSERT_TRUE(page.readBoard());
    // All three sessions have to be up before the server is stopped. One still connecting would
    // upset the exact counts at the end of the test.
    ASSERT_TRUE(bridge->waitFor("conectado al servidor", 3));
    // The port is kept because the bridge goes on calling the same address, so the next server
    // must listen there.
    const std::string port = std::to_string(server->port());
    ::kill(server->pid(), SIGTERM);
    ASSERT_TRUE(page.waitNotice("escritura no"));
    // A session whose replay had not yet come says so as a server that is
    // full does: it closed before a byte.
    EXPECT_TRUE(bridge->waitFor("Escritor 1 sin servidor.\r\n", 1, 10s));
    for (int i = 1; i <= 3; ++i) page.send(cat("punto ", std::to_string(i), " 2 n=abc.", std::to_string(i)));
    EXPECT_TRUE(page.isOpen());
    TempDir again;
    // listening() would choose a free port, so the constructor is used and the wait for the
    // listening line is done here. The new process starts before the old Server object is
    // destroyed, and can bind only once the old process has let go of the port.
    server =
        std::make_unique<Server>(Server::optionsIn(again.path()), std::vector<std::string>{port, board().string()});
    ASSERT_TRUE(server->waitFor("Esperando peticion..."));
    ASSERT_TRUE(page.waitNotice("escritura si"));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(page.readLine(), cat("punto ", std::to_string(i), " 2 n=abc.", std::to_string(i)));
    EXPECT_EQ(readFile(board()), "punto 1 1\npunto 1 2 n=abc.1\npunto 2 2 n=abc.2\npunto 3 2 n=abc.3\n");
    // Three connections at the start and three after the return make six.
    EXPECT_TRUE(bridge->waitFor("conectado al servidor", 6)) << "each session said lost once and back once";
    // The count is exact: retries that fail while the server is away must not print the loss
    // again.
    EXPECT_EQ(countOf(bridge->out(), "sin servidor"), 3u) << bridge->out();
}

// The file board as the server keeps it: an append under way is not drawn
// until its line ends; a repair that cuts what was drawn, or a board
// replaced, begins the board again on every page.
TEST_F(BridgeTest, FollowsTheFileThroughTornAppendsRepairsAndReplacements) {
    startWith("punto 1 1\n");
    WsClient page(bridge->port());
    ASSERT_TRUE(page.readBoard());
    appendFile(board(), "punto 2");
    // The file now ends with punto 3 and no LF. punto 2 2 became whole through this second write
    // and can be drawn; the rest has to wait.
    appendFile(board(), " 2\npunto 3");
    EXPECT_EQ(page.readLine(), "punto 2 2") << "whole lines only";
    // Four bytes leave punt, the start of the first line. The file is now shorter than what the
    // page has drawn, so drawing on from the old position is impossible.
    ASSERT_EQ(::truncate(board().c_str(), 4), 0);
    EXPECT_EQ(page.readBoard(), std::vector<std::string>{}) << "cut below what was drawn: a new era";
    // The leading LF completes the remnant, so punt becomes a line like any other and is drawn as
    // it stands.
    appendFile(board(), "\ncirculo 5 5 1\n");
    EXPECT_EQ(page.readLine(), "punt") << "never the torn 'punto 3'";
    EXPECT_EQ(page.readLine(), "circulo 5 5 1");
    writeFile(dir / "restored.pz", "linea 0 0 1 1\npunto 9 9\nborrar 137d7e43e045f821\n");
    // The new board is written under another name and then renamed over the old one, so the path
    // leads to a complete file at every moment. The bridge has to notice that it is a different
    // file.
    std::filesystem::rename(dir / "restored.pz", board());
    EXPECT_EQ(page.readBoard(), std::vector<std::string>{"linea 0 0 1 1"});
    EXPECT_TRUE(bridge->waitFor("Nueva era de la pizarra: el fichero ha sido reemplazado"));
    // A page opened after the change must get the same board as one that lived through it.
    WsClient later(bridge->port());
    EXPECT_EQ(later.readBoard(), std::vector<std::string>{"linea 0 0 1 1"});
}

// One address opening pages in a loop has its own budget of the board's
// bytes; another address is served at once.
TEST_F(BridgeTest, BoundsWhatOneAddressPullsOfTheBoard) {
    // With its LF a line takes 1024 bytes, so 4 * 1024 of them make 4 MiB.
    const std::string line(1023, 'l');
    std::string large;
    for (int i = 0; i < 4 * 1024; ++i) large += line + "\n";  // 4 MiB
    // The burst is 5 MiB and refills by one byte a second. The first page takes 4 MiB, so about 1
    // MiB is left for a second one that needs 4, and the missing 3 MiB would take weeks.
    startWith(large, {"--replay-bytes-per-second", "1", "--replay-burst", std::to_string(5 << 20)});
    WsClient first(bridge->port());
    const auto once = first.readBoard(30s);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->size(), 4u * 1024);
    WsClient again(bridge->port());
    WsClient elsewhere(bridge->port(), "", "127.0.0.2");
    const auto whole = elsewhere.readBoard(30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 4u * 1024);
    // Checked after the other address has its whole board, so the bridge was serving at the time
    // and the wait is due to the address's own budget.
    EXPECT_FALSE(again.readBoard(1s)) << "the first address has had its burst";
}

// A page that stops reading a large board holds no copy of it: the bridge
// goes on serving the other pages.
TEST_F(BridgeTest, APageThatStopsReadingHoldsNothingOfTheBoard) {
    const std::string line(1023, 'l');
    std::string large;
    for (int i = 0; i < 64 * 1024; ++i) large += line + "\n";  // 64 MiB
    startWith(large);
    // It has to stay open to the end of the test: closing it would free whatever the bridge keeps
    // for it, and the memory check would prove nothing.
    WsClient stalled(bridge->port());  // never read
    WsClient reader(bridge->port());
    const auto board = reader.readBoard(60s);
    ASSERT_TRUE(board);
    EXPECT_EQ(board->size(), 64u * 1024);
    EXPECT_LE(peerUnsentBytes(stalled.socket().native_handle()), std::size_t{512} * 1024)
        << "the kernel holds half a mebibyte at most for a page";
    LineClient sender = LineClient::greeted(server->port());
    // The replay is 65536 lines and is read to its end, so that the sender is a client that keeps
    // up and the page left unread is the stalled one.
    for (int i = 0; i < 64 * 1024; ++i) ASSERT_TRUE(sender.readLine()) << "the sender's replay, line " << i;
    sender.send("circulo 1 1 1\n");
    EXPECT_EQ(reader.readLine(), "circulo 1 1 1");
    // The board itself, once; a queue for the stalled page would be more.
    EXPECT_LT(residentKiB(bridge->pid()), (64 + 48) * 1024 * sanitizerMemoryFactor) << "no copy for the stalled page";
}

// A bridge of many boards: each at /b/<name>/ with its own server and
// board, and / listing the public ones only.
TEST(BridgeBoards, ServesEachBoardOfItsFileAtItsOwnPath) {
    TempDir dir;
    writeFile(dir / "uno.pz", "punto 1 1\n");
    writeFile(dir / "dos.pz", "circulo 2 2 2\n");
    auto uno = Server::listening(dir.path(), (dir / "uno.pz").string());
    // The second server gets its own directory because each keeps its output in files where it
    // runs.
    TempDir other;
    auto dos = Server::listening(other.path(), (dir / "dos.pz").string());
    // The text also tries the file's syntax: a comment, an empty line, and fields parted by two
    // spaces or a tab. The word public at the end of the first entry is what gets uno listed.
    writeFile(dir / "boards.conf",
              cat("# name server board\n\nuno localhost:", std::to_string(uno->port()), " ", (dir / "uno.pz").string(),
                  " public\n", "dos  localhost:", std::to_string(dos->port()), "\t", (dir / "dos.pz").string(), "\n"));
    Bridge bridge(dir.path(), dir / "boards.conf");
    const auto list = httpRequest(bridge.port(), http::verb::get, "/");
    EXPECT_EQ(list.result_int(), 200u);
    EXPECT_NE(list.body().find("href=\"/b/uno/\""), std::string::npos) << list.body();
    EXPECT_EQ(list.body().find("/b/dos/"), std::string::npos) << "only public boards are listed";
    struct Case {
        const char* target;
        unsigned status;
    };
    // dos is left out of the list and still served to whoever knows its path. With many boards the
    // page's files and /ws exist below a board's path and not at the root.
    for (const Case& c : {Case{"/b/uno/", 200}, Case{"/b/dos/pizarra.js", 200}, Case{"/b/nada/", 404},
                          Case{"/pizarra.js", 404}, Case{"/ws", 404}, Case{"/b/dos/ws", 426}, Case{"/b/", 404}}) {
        EXPECT_EQ(httpRequest(bridge.port(), http::verb::get, c.target).result_int(), c.status) << c.target;
    }
    // Without the final slash a browser would resolve the page's relative pizarra.js to
    // /b/pizarra.js, so the address is moved to the one that ends in a slash.
    const auto moved = httpRequest(bridge.port(), http::verb::get, "/b/uno");
    EXPECT_EQ(moved.result_int(), 301u);
    EXPECT_EQ(header(moved, "Location"), "/b/uno/");

    WsClient enUno(bridge.port(), "", "", "/b/uno/ws");
    WsClient enDos(bridge.port(), "", "", "/b/dos/ws");
    EXPECT_EQ(enUno.readBoard(), std::vector<std::string>{"punto 1 1"});
    EXPECT_EQ(enDos.readBoard(), std::vector<std::string>{"circulo 2 2 2"});
    enUno.send("linea 0 0 1 1");
    EXPECT_EQ(enUno.readLine(), "linea 0 0 1 1");
    EXPECT_EQ(readFile(dir / "uno.pz"), "punto 1 1\nlinea 0 0 1 1\n");
    // The line has already come back on uno, so it is stored, and dos must be unchanged.
    EXPECT_EQ(readFile(dir / "dos.pz"), "circulo 2 2 2\n") << "each board's figures go to its own server";
    ASSERT_TRUE(enDos.waitPages(1));
    // The bridge has two pages open in all, one on each board, so a count over the whole bridge
    // would give 2 here.
    EXPECT_EQ(enDos.pages.back(), 1) << "each board counts its own pages";
}

TEST(BridgeBoards, RefusesABoardsFileThatIsNotOne) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no board is named"},
        {"uno localhost:1025\n", "line 1: expected <name> <host>:<port> <board> [public] [keys=FILE]"},
        {"Uno localhost:1025 b.pz\n", "line 1: not a board name"},
        {"uno localhost b.pz\n", "line 1: not a server address"},
        {"uno localhost:1025 b.pz publica\n", "line 1: after the board, only public and keys=FILE: publica"},
        {"uno localhost:1025 a.pz\n# x\nuno localhost:1026 b.pz\n", "line 3: the board uno is named twice"},
    };
    for (const Case& c : cases) {
        writeFile(dir / "boards.conf", c.text);
        ChildOptions options;
        options.outFile = dir / "out";
        options.errFile = dir / "err";
        ChildProcess bridge({PIZARRA_WEB_BIN, "--boards", (dir / "boards.conf").string(), "0"}, options);
        // A bad file must end the program by itself with status 1. A bridge that started all the
        // same would run into the time limit and return no status.
        EXPECT_EQ(bridge.waitExit(5s), 1) << c.text;
        EXPECT_NE(readFile(dir / "err").find(c.error), std::string::npos) << readFile(dir / "err");
    }
}

// A board with keys: each role's key, handed over the WebSocket, lets its
// page do what the role may and nothing else; nothing refused reaches the
// board.
class KeyedBoardTest : public BridgeTest {
protected:
    void SetUp() override {
        // The keys file has to exist before the bridge is started with --keys, so it is made ahead
        // of startWith.
        keys = makeKeys(dir / "board.keys");
        // The state directory is the fixture's own, which outlives a single bridge. The ban test
        // starts a second bridge on it.
        startWith("punto 1 1\n", {"--keys", (dir / "board.keys").string(), "--state-dir", dir.path().string()});
    }
    // Has the program itself write the keys file, then reads the keys from what it printed: pairs
    // of role and key separated by white space. Calling it again on the same file replaces the
    // keys.
    static std::map<std::string, std::string> makeKeys(const std::filesystem::path& file) {
        TempDir out;
        ChildOptions options;
        options.outFile = out / "out";
        options.errFile = out / "err";
        ChildProcess maker({PIZARRA_WEB_BIN, "--new-keys", file.string()}, options);
        // The wait comes before the output is read, as the file may be incomplete until the
        // program has ended. An EXPECT is needed here because ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_EQ(maker.waitExit(5s), 0);
        std::map<std::string, std::string> made;
        std::istringstream lines(readFile(out / "out"));
        std::string role, key;
        while (lines >> role >> key) made[role] = key;
        return made;
    }
    // A page of `role` that has its board.
    std::unique_ptr<WsClient> page(const std::string& role, const std::string& from = {}) {
        auto client = std::make_unique<WsClient>(bridge->port(), "", from);
        // The key goes first, since the board is not sent until it is accepted. An unknown role
        // makes at() throw instead of sending an empty key.
        client->send("@clave " + keys.at(role));
        EXPECT_TRUE(client->readBoard()) << role;
        return client;
    }
    // Key by role, as page() looks them up. The test of new keys overwrites it, so pages opened
    // afterwards use the new ones.
    std::map<std::string, std::string> keys;
};

TEST_F(KeyedBoardTest, EachRoleDoesWhatItMayAndNothingElseReachesTheBoard) {
    struct Case {
        const char* role;
        const char* message;
        bool allowed;
    };
    const Case cases[] = {
        {"ver", "punto 2 2", false},
        {"ver", "borrar 6a1c22441155a371", false},
        {"ver", "@bloquear", false},
        {"dibujar", "punto 2 2", true},
        {"dibujar", "borrar 6a1c22441155a371", true},
        {"dibujar", "borrar todo", false},
        {"dibujar", "reponer 6a1c22441155a371", false},
        {"dibujar", "@vetar 127.0.0.9 60", false},
        {"moderar", "borrar todo", true},
        {"moderar", "reponer 6a1c22441155a371", true},
    };
    for (const Case& c : cases) {
        // Read anew for each row, because the allowed ones change the file.
        const std::string before = readFile(board());
        // Every row opens a page of its own, since a refused message costs its sender the
        // connection.
        auto client = page(c.role);
        client->send(c.message);
        if (c.allowed) {
            EXPECT_EQ(client->readLine(), c.message) << c.role;
        } else {
            EXPECT_TRUE(eventually([&] { return !client->read(); })) << c.role << " " << c.message;
            EXPECT_EQ(client->closeReason().code, websocket::close_code::policy_error) << c.role << " " << c.message;
            EXPECT_EQ(readFile(board()), before) << "nothing refused is stored";
        }
    }
    EXPECT_TRUE(bridge->waitFor("Pizarra: borrar todo del navegador "));
    EXPECT_TRUE(bridge->waitFor("(moderar): borrar todo\n"));
    // A moderator is given the board as stored, removals and what they
    // took, so that it can take back any; the others what is still on it.
    for (const char* role : {"moderar", "dibujar"}) {
        WsClient client(bridge->port());
        client.send("@clave " + keys.at(role));
        const auto lines = client.readBoard();
        ASSERT_TRUE(lines) << role;
        // The role is turned into a std::string so that the comparison is by text; two const char*
        // would compare addresses.
        EXPECT_EQ(std::count(lines->begin(), lines->end(), "borrar todo"), role == std::string("moderar") ? 1 : 0)
            << role;
    }
    for (const char* key : {"", "0123456789abcdef0123456789abcdef"}) {
        WsClient stranger(bridge->port());
        if (*key != '\0') stranger.send(std::string("@clave ") + key);
        stranger.send("punto 3 3");
        EXPECT_TRUE(eventually([&] { return !stranger.read(); })) << "no board without the right key";
        EXPECT_EQ(stranger.closeReason().code, websocket::close_code::policy_error);
        EXPECT_TRUE(stranger.notices.empty()) << "not even the board's start";
    }
}

TEST_F(KeyedBoardTest, ALockIsSeenByEveryPageAndStopsAllButModerators) {
    auto moderator = page("moderar");
    // Both pages are open before the lock, so they must hear of it as it happens. The third page
    // below learns of it while opening.
    auto drawer = page("dibujar");
    moderator->send("@bloquear");
    ASSERT_TRUE(drawer->waitNotice("bloqueada si"));
    ASSERT_TRUE(moderator->waitNotice("bloqueada si"));
    moderator->send("punto 5 5");
    EXPECT_EQ(drawer->readLine(), "punto 5 5") << "a moderator draws on a locked board";
    auto later = page("dibujar");
    // The notice must already be there when page() returns, so it comes before the board's end and
    // a newcomer does not start out believing it can draw.
    EXPECT_EQ(std::count(later->notices.begin(), later->notices.end(), "bloqueada si"), 1)
        << "a page that opens is told too";
    // Drawing on a locked board closes the page that tries. later sends nothing until the lock is
    // lifted, and so is still connected to draw then.
    drawer->send("punto 6 6");
    EXPECT_TRUE(eventually([&] { return !drawer->read(); }));
    EXPECT_EQ(std::string(drawer->closeReason().reason), "la pizarra esta bloqueada");
    moderator->send("@desbloquear");
    ASSERT_TRUE(later->waitNotice("bloqueada no"));
    later->send("punto 7 7");
    EXPECT_EQ(later->readLine(), "punto 7 7");
    EXPECT_EQ(countOf(readFile(board()), "punto 6 6"), 0u);
}

TEST_F(KeyedBoardTest, NewKeysCloseThePagesOfTheOldOnesAtOnce) {
    auto viewer = page("ver");
    // A copy has to be taken first, because the next line overwrites the map and the old key is
    // needed further down.
    const auto old = keys;
    // The file is replaced under a running bridge, with no signal or restart, so the bridge must
    // notice the change by itself.
    keys = makeKeys(dir / "board.keys");
    EXPECT_TRUE(eventually([&] { return !viewer->read(); }));
    EXPECT_EQ(std::string(viewer->closeReason().reason), "la clave ha cambiado");
    WsClient oldLink(bridge->port());
    oldLink.send("@clave " + old.at("dibujar"));
    EXPECT_TRUE(eventually([&] { return !oldLink.read(); })) << "the old link works no more";
    auto fresh = page("dibujar");
    fresh->send("punto 8 8");
    EXPECT_EQ(fresh->readLine(), "punto 8 8");
}

TEST_F(KeyedBoardTest, BansHoldAcrossARestartOfTheBridge) {
    auto moderator = page("moderar");
    auto banned = page("dibujar", "127.0.0.3");
    moderator->send("@vetar 127.0.0.3 3600");
    EXPECT_TRUE(eventually([&] { return !banned->read(); }));
    EXPECT_EQ(std::string(banned->closeReason().reason), "direccion vetada en esta pizarra");
    // A single address is reported as a network of one, hence /32.
    EXPECT_TRUE(bridge->waitFor("Pizarra: vetar 127.0.0.3/32 durante 3600 s del navegador "));
    // The old bridge is destroyed before the next is made. A plain assignment would build the new
    // one first, and both would run on the same state directory for a moment.
    bridge.reset();
    // The options repeat those of SetUp: with another state directory the ban would not be found.
    // An hour's ban cannot run out during the test.
    bridge = std::make_unique<Bridge>(
        dir.path(), server->port(), board().string(),
        std::vector<std::string>{"--keys", (dir / "board.keys").string(), "--state-dir", dir.path().string()});
    // The ban now acts before there is a WebSocket, so the client's constructor throws. The page
    // that was open when the ban came got a close reason instead.
    EXPECT_THROW(WsClient(bridge->port(), "", "127.0.0.3"), boost::system::system_error) << "403 at the upgrade";
    auto other = page("dibujar", "127.0.0.4");
    other->send("punto 9 9");
    EXPECT_EQ(other->readLine(), "punto 9 9");
}

TEST(BridgeStop, EveryStopSignalClosesThePagesAndExitsWithZero) {
    // Each signal gets a new directory, server and bridge, as the bridge has ended by the close of
    // a round.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        writeFile(dir / "board.pz", "punto 1 1\n");
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        Bridge bridge(dir.path(), server->port(), (dir / "board.pz").string());
        WsClient first(bridge.port()), second(bridge.port());
        ASSERT_TRUE(first.readBoard());
        ASSERT_TRUE(second.readBoard());
        ASSERT_EQ(::kill(bridge.pid(), signal), 0);
        EXPECT_FALSE(first.read());
        EXPECT_EQ(first.closeReason().code, websocket::close_code::going_away) << strsignal(signal);
        EXPECT_EQ(bridge.waitExit(3s), 0) << strsignal(signal);
        // Read after the exit, so that the closing lines are all in the file.
        const std::string out = bridge.out();
        // sigabbrev_np gives the name without its prefix, TERM for SIGTERM, so the text puts SIG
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
    // The board is missing from the arguments, so the program must print its usage and stop with
    // status 1.
    ChildProcess usage({PIZARRA_WEB_BIN, "8080", "localhost:1025"}, options);
    EXPECT_EQ(usage.waitExit(5s), 1);
    EXPECT_EQ(readFile(dir / "out"), cat("Usage: ", PIZARRA_WEB_BIN, " [OPTION]... <http-port> <host>:<port> <board>\n",
                                         "       ", PIZARRA_WEB_BIN, " [OPTION]... --boards FILE <http-port>\n"));
    std::uint16_t busy = 0;
    // The socket holds the port for as long as taken lives. It must stay in scope until the second
    // program has tried to bind.
    const Fd taken = listenLoopback(busy);
    // The board file is there, so the start can fail on the port and not on a missing board.
    writeFile(dir / "board.pz", "");
    ChildProcess clash({PIZARRA_WEB_BIN, std::to_string(busy), "localhost:1025", (dir / "board.pz").string()}, options);
    EXPECT_EQ(clash.waitExit(5s), 1);
    EXPECT_NE(readFile(dir / "out").find("Error en la ejecucion.\r\nIOError: bind: Address already in use\n"),
              std::string::npos)
        << readFile(dir / "out");
}

}  // namespace

}  // namespace web
