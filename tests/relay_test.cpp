// Figures passed between clients through the relay, as clients see them.
#include <deque>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ServerFixture.h"
#include "board/PizarraFichero.h"
#include "process/Parada.h"
#include "relay/Controlador.h"
#include "relay/Sala.h"
#include "session/Monohilo.h"

namespace {

// The relay's promises to one client, on a worker running in this process
// over a socket pair, with figures posted straight into the room from two
// senders that are no session ('a' and 'b'), as the follower posts those of
// other servers, in any order of the board's, and the sessions asleep woken
// by the test as the relay's thread would. Each step posts, sends, or says
// what the client receives.
struct Paso {
    enum Que {
        publica,      // `sender` posts `text`, of order `orden`
        recibe,       // the client's next line is `text`
        nada,         // the client receives nothing for two pauses
        envia,        // the client sends `text`
        sinDescanso,  // the client sends a byte 750 ms after each of its last ones until it has `text`
    } que;
    std::string text;
    char sender = 0;
    std::uint64_t orden = 0;
};
struct Promesa {
    const char* name;
    std::vector<Paso> pasos;
};
Paso publica(char sender, std::uint64_t orden) {
    return {Paso::publica, cat(std::string_view(&sender, 1), std::to_string(orden)), sender, orden};
}

const std::vector<Promesa> promesas = {
    {"only the newest of two posts", {publica('a', 1), publica('b', 2), {Paso::recibe, "b2"}, {Paso::nada, ""}}},
    {"once, though it stays the newest", {publica('a', 1), {Paso::recibe, "a1"}, {Paso::nada, ""}}},
    {"never older than already given: a sender racing another posts its older figure late",
     {publica('a', 6), {Paso::recibe, "a6"}, publica('b', 5), {Paso::nada, ""}, publica('b', 7), {Paso::recibe, "b7"}}},
    // A pause ends 500 ms after the client's last input: a client that
    // sends a byte every 750 ms has one pause end between each two, and is
    // given the figure at one of them. One pause late would be 1000 ms after
    // its last byte, which the next byte always comes before.
    {"at the end of the pause the client's last input began, not a pause later",
     {{Paso::envia, "x"}, publica('a', 1), {Paso::sinDescanso, "a1"}}},
};

// What a worker shares, as the server's start-up builds it. Worker threads
// are never joined, so none of it is ever freed.
struct EnProceso {
    explicit EnProceso(const std::string& board) : pizarra(board) {}
    PizarraFichero pizarra;
    Parada parada;
    Inactividad inactividad{parada, std::nullopt};
    Sala sala;
    Sala::Puesto a{500ms}, b{500ms};
    Monohilo worker{pizarra, parada, sala, inactividad};
};
EnProceso& enProceso(const std::filesystem::path& board) {
    writeFile(board, "");
    static auto& all = *new std::deque<EnProceso>;
    EnProceso& made = all.emplace_back(board.string());
    made.worker.start();
    return made;
}

LineClient connected(Monohilo& worker) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    worker.setSocket(Fd(fds[0]));
    worker.go();
    LineClient client{Fd(fds[1])};
    client.greet();
    return client;
}

// Whether the client is given `expected` while it sends a byte 750 ms
// after each of its last ones, at most eight times.
bool receivedBetweenBytes(LineClient& client, std::string_view expected) {
    std::string received;
    for (int byte = 0; byte < 8; ++byte) {
        received += client.readFor(750ms);
        if (received.find(cat(expected, "\n")) != std::string::npos) return true;
        client.send("x");
    }
    return false;
}

// The worker's console lines go to a file while it lives, out of the test
// report.
class ConsolaAparte {
public:
    explicit ConsolaAparte(const std::filesystem::path& file) {
        std::fflush(stdout);
        const Fd console(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ::dup2(console.get(), STDOUT_FILENO);
    }
    ConsolaAparte(const ConsolaAparte&) = delete;
    ConsolaAparte& operator=(const ConsolaAparte&) = delete;
    ~ConsolaAparte() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
    int saved = ::dup(STDOUT_FILENO);
};

// What of `promesa` a client was not given as it says: "" when it held.
std::string incumplido(const Promesa& promesa, const std::filesystem::path& dir) {
    const ConsolaAparte consola(dir / "console");
    EnProceso& shared = enProceso(dir / "board.pz");
    LineClient client = connected(shared.worker);
    Controlador relay(shared.sala);  // its pass alone, on the test's thread
    std::string fallos;
    std::size_t step = 0;
    for (const Paso& paso : promesa.pasos) {
        ++step;
        const auto falla = [&](std::string_view got) { fallos += cat("step ", std::to_string(step), ": ", got, "; "); };
        switch (paso.que) {
        case Paso::publica:
            shared.sala.mandarCambios(
                paso.sender == 'a' ? shared.a : shared.b,
                std::make_shared<const FiguraGuardada>(FiguraGuardada{paso.text, Orden{.bajo = paso.orden}}));
            relay.pasada();
            break;
        case Paso::recibe:
            if (const auto line = client.readLine(10s); line != paso.text) falla(cat("got ", line.value_or("nothing")));
            break;
        case Paso::nada:
            if (const std::string got = client.readFor(1200ms); !got.empty()) falla(cat("got ", got));
            break;
        case Paso::envia:
            client.send(paso.text);
            break;
        case Paso::sinDescanso:
            if (!receivedBetweenBytes(client, paso.text)) falla("not given between its bytes");
            break;
        }
    }
    client.shutdownWrite();
    if (!eventually([&] { return !shared.worker.stillAlive(); })) fallos += "the session did not end";
    return fallos;
}

TEST(RelayPromises, EachPromiseHoldsForAClient) {
    for (const Promesa& promesa : promesas) {
        const TempDir dir;
        EXPECT_EQ(incumplido(promesa, dir.path()), "") << promesa.name;
    }
}

class Relay : public ServerFixture {
protected:
    // Greeted clients, their greetings read: each session is given every
    // figure posted from then on, once its replay is over.
    std::vector<LineClient> clients(std::size_t count) {
        std::vector<LineClient> made;
        for (std::size_t i = 0; i < count; ++i) made.push_back(LineClient::greeted(port()));
        greeted += count;
        EXPECT_TRUE(server->waitFor(greetingRight, greeted));
        return made;
    }

    const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
    const std::string accepted = cat(consoleLine::accepted, "\n");
    std::size_t greeted = 0;
};

TEST_F(Relay, FigureReachesEveryOtherClientButNotItsSender) {
    auto c = clients(3);
    c[0].send("triangulo\n");
    EXPECT_EQ(c[1].readLine(10s), "triangulo");
    EXPECT_EQ(c[2].readLine(10s), "triangulo");
    EXPECT_EQ(c[0].readFor(1200ms), "");
}

TEST_F(Relay, EmptyFigureIsRelayedAsAnEmptyLine) {
    auto c = clients(2);
    c[0].send("\r\n");
    EXPECT_EQ(c[1].readLine(10s), "");
    EXPECT_EQ(boardText(), "\n");
}

TEST_F(Relay, OnlyTheNewestFigureOfABurstIsDelivered) {
    auto c = clients(2);
    c[0].send("uno\ndos\ntres\n");
    EXPECT_EQ(c[1].readLine(10s), "tres");
    EXPECT_EQ(c[1].readFor(1200ms), "");
    EXPECT_EQ(boardText(), "uno\ndos\ntres\n");
}

// Figures that arrive together are printed and stored in one go each batch:
// all of them, whole and in order, and only the newest is passed on.
TEST_F(Relay, ManyFiguresInOneSendAreStoredAndPrintedInOrderAndOnlyTheNewestIsRelayed) {
    auto c = clients(2);
    std::string burst, console;
    for (int i = 0; i < 20000; ++i) {
        const std::string figure = cat("figura ", std::to_string(i), i % 3 ? "" : "\x1b");
        burst += figure + (i % 2 ? "\r\n" : "\n");
        console += cat("figura ", std::to_string(i), i % 3 ? "" : "\\x1b", "\n");
    }
    c[0].send(burst);
    ASSERT_TRUE(eventually([&] { return countOf(boardText(), "\n") == 20000; }, 20s));
    std::string stored;
    for (int i = 0; i < 20000; ++i) stored += cat("figura ", std::to_string(i), i % 3 ? "" : "\x1b", "\n");
    EXPECT_TRUE(boardText() == stored);
    EXPECT_TRUE(sessionLines(server->out()).ends_with(console));
    // Each batch offers its newest: the other client may get some of the
    // figures before the last one, in order, and the last.
    std::string relayed;
    for (const std::string_view line : splitLines(stored)) relayed += cat(line, "\n");
    EXPECT_TRUE(receivesNewest(c[1], "figura 19999", 10s, relayed));
    EXPECT_EQ(c[1].readFor(1200ms), "");
}

// Two figures posted close together, the older from a later worker of the
// pool: the older may come first, but the newest comes, and last.
TEST_F(Relay, ReceiverGetsTheNewestFigureWhateverTheSendersPlaceInThePool) {
    auto c = clients(3);  // workers 0, 1 and 2
    for (int round = 0; round < 20; ++round) {
        c[2].send(cat("vieja ", std::to_string(round), "\n"));
        c[1].send(cat("nueva ", std::to_string(round), "\n"));
        const std::string vieja = cat("vieja ", std::to_string(round), "\n");
        const std::string nueva = cat("nueva ", std::to_string(round), "\n");
        ASSERT_TRUE(eventually([&] {
            const std::string text = boardText();
            return text.ends_with(vieja + nueva) || text.ends_with(nueva + vieja);
        }));
        const std::string text = boardText();
        const std::string newest(splitLinesWithEnds(text).back());
        // The older may come first, but the newest comes, and last.
        EXPECT_TRUE(receivesNewest(c[0], newest.substr(0, newest.size() - 1), 10s,
                                   cat(newest == nueva ? vieja : nueva, newest)))
            << "round " << round;
        EXPECT_EQ(c[0].readFor(700ms), "") << "round " << round;
    }
}

// The figure stays the newest one posted for as long as nobody sends
// another: a silent client is given it at one pause end, not at every one.
TEST_F(Relay, ReceiverGetsAFigureOnceThoughItStaysTheNewest) {
    auto c = clients(3);
    c[0].send("una vez\n");
    EXPECT_EQ(c[1].readLine(2s), "una vez");
    EXPECT_EQ(c[2].readLine(2s), "una vez");
    EXPECT_EQ(c[1].readFor(1700ms), "");
    EXPECT_EQ(c[2].readFor(100ms), "");
}

// A sender whose own figure is the newest when its pause ends is given the
// newest from the others instead, once.
TEST_F(Relay, SenderOfTheNewestFigureGetsTheNewestFromAnotherSender) {
    auto c = clients(3);
    c[2].send("de otro\n");
    ASSERT_TRUE(boardBecomes("de otro\n"));
    c[0].send("propia\n");
    EXPECT_EQ(c[0].readLine(2s), "de otro");
    EXPECT_EQ(c[0].readFor(1200ms), "");
    // The other client may be given the first figure at a pause end that
    // came between the two.
    std::optional<std::string> line = c[1].readLine(2s);
    if (line == "de otro") line = c[1].readLine(2s);
    EXPECT_EQ(line, "propia");
}

TEST_F(Relay, ClientThatNeverPausesReceivesOnlyOnceItPauses) {
    auto c = clients(2);
    c[0].send("para ti\n");
    // Less than 500 ms between bytes: the session's read never times out.
    std::string received;
    for (int i = 0; i < 15; ++i) {
        c[1].send("x");
        received += c[1].readFor(100ms);
    }
    EXPECT_EQ(received, "");
    c[1].send("\n");
    EXPECT_EQ(c[1].readLine(10s), "para ti");
    EXPECT_EQ(c[0].readLine(10s), std::string(15, 'x'));
}

TEST_F(Relay, SilentClientReceivesAtMostOneFigurePerPause) {
    auto c = clients(2);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        c[0].send(cat("f", std::to_string(i), "\n"));
        std::this_thread::sleep_for(120ms);
    }
    const auto sent = std::chrono::steady_clock::now() - start;
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.empty() || got.back() != "f5") {
        auto line = c[1].readLine(std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        got.push_back(*line);
    }
    EXPECT_EQ(c[1].readFor(1200ms), "");
    // Six figures over ~720 ms reach a client that looks every 500 ms at
    // most three times, and always end with the newest.
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), std::size_t(sent / 500ms) + 2);
    EXPECT_EQ(got.back(), "f5");
}

// A client long silent still receives at the end of one of its pauses,
// counted from its last input: neither at once nor a pause late.
TEST_F(Relay, LongSilentClientReceivesAtTheEndOfItsCurrentPause) {
    auto c = clients(2);
    c[1].send("ultima palabra\n");
    const auto lastInput = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1700ms);
    const auto posted = std::chrono::steady_clock::now();
    c[0].send("despierta\n");
    ASSERT_EQ(c[1].readLine(10s), "despierta");
    const auto delivered = std::chrono::steady_clock::now();
    // Pauses end 500, 1000, 1500, 2000 ms after the last input: this one at
    // 2000, some 300 ms after the post; at once would be 0, a pause late 800.
    EXPECT_GT(delivered - posted, 100ms);
    EXPECT_LT(delivered - lastInput, 2250ms);
}

// Scripted clients send and close at once: their figures still reach the
// clients that stay.
TEST_F(Relay, FigureOfAClientThatClosesAtOnceIsStillRelayed) {
    auto c = clients(1);
    for (int i = 0; i < 10; ++i) {
        LineClient passing(port());
        passing.send(cat(greeting, "de paso ", std::to_string(i), "\n"));
        passing.shutdownWrite();
        passing.readFor(2s);  // the replay, up to the server's close
        ASSERT_TRUE(passing.ended());
        EXPECT_EQ(c[0].readLine(10s), cat("de paso ", std::to_string(i))) << i;
    }
}

// A client connected but not yet greeted is posted to; what was posted
// then is in its replay, and it gets it once.
TEST_F(Relay, FigurePostedBeforeAGreetingArrivesOnlyInTheReplay) {
    auto c = clients(1);
    LineClient slow(port());
    // Handed over once the accept loop waits again.
    ASSERT_TRUE(server->waitFor(cat(consoleLine::listening, "\n"), 3));
    c[0].send("circulo 1 1 1\n");
    ASSERT_TRUE(eventually([&] { return boardText() == "circulo 1 1 1\n"; }));
    std::this_thread::sleep_for(100ms);
    slow.greet();
    EXPECT_EQ(slow.readLine(), "circulo 1 1 1");
    EXPECT_EQ(slow.readFor(1200ms), "");
}

// A client that greets while a figure is being stored and relayed gets it
// exactly once: in its replay or as mail, never both.
TEST_F(Relay, GreetingDuringARelayedFigureGetsItOnce) {
    auto c = clients(1);
    for (int i = 0; i < 10; ++i) {
        const std::string figure = cat("carrera ", std::to_string(i));
        c[0].send(figure + "\n");
        LineClient racer = LineClient::greeted(port());
        EXPECT_EQ(countOf(racer.readFor(1200ms), figure + "\n"), 1u) << figure;
    }
}

TEST_F(Relay, ClientArrivingAfterAFigureGetsItOnlyInTheReplay) {
    auto c = clients(1);
    c[0].send("vieja\n");
    ASSERT_TRUE(eventually([&] { return boardText() == "vieja\n"; }));
    std::this_thread::sleep_for(100ms);
    LineClient late = LineClient::greeted(port());
    EXPECT_EQ(late.readLine(), "vieja");
    EXPECT_EQ(late.readFor(1200ms), "");
}

// Mail posted to a worker whose client left before its next pause is not
// handed to the worker's next client, which has it in its replay already.
TEST_F(Relay, MailOfAnEndedSessionIsNotDeliveredToTheNextClient) {
    auto c = clients(2);  // workers 0 and 1
    c[1].send("correo\n");
    // A byte every 100 ms keeps worker 0 from ever ending a pause.
    std::string partial;
    for (int i = 0; i < 20 && (partial.size() < 3 || boardText() != "correo\n"); ++i) {
        c[0].send("a");
        partial += 'a';
        std::this_thread::sleep_for(100ms);
    }
    c[0].send("b\n");
    c[0].shutdownWrite();
    ASSERT_TRUE(c[0].closedWithoutData(2s));
    std::this_thread::sleep_for(100ms);             // worker 0 shows itself idle right after closing
    LineClient next = LineClient::greeted(port());  // worker 0 again
    EXPECT_EQ(next.readLine(), "correo");
    EXPECT_EQ(next.readLine(), partial + "b");
    EXPECT_EQ(next.readFor(1300ms), "");
}

TEST_F(Relay, AllWorkersBusyClosesTheNextConnectionWithoutAByte) {
    std::vector<LineClient> busy;
    for (int i = 0; i < 1000; ++i) busy.push_back(LineClient::greeted(port()));
    ASSERT_TRUE(server->waitFor(greetingRight, 1000, 60s));
    const std::size_t acceptedBefore = countOf(server->out(), accepted);
    {
        LineClient refused(port());
        refused.greet();
        EXPECT_TRUE(refused.closedWithoutData(5s));
    }
    EXPECT_TRUE(server->waitFor(accepted, acceptedBefore + 1));
    EXPECT_EQ(countOf(server->out(), greetingRight), 1000u);
    busy[500].shutdownWrite();
    ASSERT_TRUE(busy[500].closedWithoutData(5s));
    ASSERT_TRUE(server->waitFor(cat(consoleLine::sessionEnded, "\n")));
    // The worker shows itself idle right after that line; until then a
    // connection is still refused.
    std::optional<LineClient> next;
    for (int attempt = 0; attempt < 100 && !next; ++attempt) {
        LineClient candidate = LineClient::greeted(port());
        bool refused = false;
        ASSERT_TRUE(eventually(
            [&] {
                refused = candidate.closedWithoutData(20ms);
                return refused || countOf(server->out(), greetingRight) > 1000;
            },
            10s));
        if (!refused) next.emplace(std::move(candidate));
    }
    ASSERT_TRUE(next);
    next->send("hay sitio\n");
    EXPECT_TRUE(eventually([&] { return boardText() == "hay sitio\n"; }));
    EXPECT_EQ(busy[0].readLine(10s), "hay sitio");
}

// Idle workers that woke up every 500 ms, silent sessions that did so with
// nothing to deliver, or a relay that scanned without pause, would show here
// as thousands of switches or a busy core.
TEST_F(Relay, IdleServerSleeps) {
    auto c = clients(1);
    c[0].send("despierta al relevo\n");
    c[0].shutdownWrite();
    ASSERT_TRUE(server->waitFor(cat(consoleLine::sessionEnded, "\n")));
    auto silent = clients(200);
    std::this_thread::sleep_for(1200ms);  // a whole pause with nothing to do
    const Activity before = activityOf(server->pid());
    std::this_thread::sleep_for(2s);
    const Activity after = activityOf(server->pid());
    EXPECT_LT(after.switches - before.switches, 200);
    EXPECT_LT(after.cpuTicks - before.cpuTicks, 20);  // 10% of one core, in 1/100 s ticks
}

}  // namespace
