// A worker's place in the relay's room, its mailbox and the relay's pass,
// on workers running in this process over socket pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board/PizarraFichero.h"
#include "harness.h"
#include "process/Parada.h"
#include "relay/Controlador.h"
#include "relay/Sala.h"
#include "session/Monohilo.h"

namespace {

using Pool = std::vector<std::unique_ptr<Monohilo>>;

// What workers share, as the server's start-up builds it. Worker threads
// are never joined, so none of it is ever freed.
struct Shared {
    explicit Shared(const std::string& board) : pizarra(board) {}
    PizarraFichero pizarra;
    Parada parada;
    Inactividad inactividad{parada, std::nullopt};
    Sala sala;
    Sala::Puesto deFuera{500ms};  // the sender of figures posted by the test, as from another server
    Pool pool;
};
Shared& newShared(const std::filesystem::path& board) {
    writeFile(board, "");
    static auto& all = *new std::deque<Shared>;
    return all.emplace_back(board.string());
}

// A figure as if from a board nobody replayed.
Monohilo::Figura figura(std::string text) {
    return std::make_shared<const Monohilo::FiguraGuardada>(Monohilo::FiguraGuardada{std::move(text)});
}

class Workers : public ::testing::Test {
protected:
    // The workers print on the console: keep that out of the test report.
    void SetUp() override {
        std::fflush(stdout);
        savedStdout = ::dup(STDOUT_FILENO);
        const Fd console(::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ::dup2(console.get(), STDOUT_FILENO);
    }
    void TearDown() override {
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
    }
    std::filesystem::path board() const { return dir / "board.pz"; }
    std::string console() const { return readFile(dir / "console"); }

    // Posted from a sender that is no session, and the sessions asleep
    // woken as the relay's thread would.
    void mandarCambios(std::string text) {
        shared.sala.mandarCambios(shared.deFuera, figura(std::move(text)));
        shared.sala.despertar();
    }

    void startPool(std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            pool.push_back(std::make_unique<Monohilo>(shared.pizarra, shared.parada, shared.sala, shared.inactividad));
            pool.back()->start();
        }
    }
    LineClient connect(std::size_t index, bool greet = true) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        pool[index]->setSocket(Fd(fds[0]));
        pool[index]->go();
        LineClient client{Fd(fds[1])};
        if (greet) client.greet();
        return client;
    }

    TempDir dir;
    int savedStdout = -1;
    Shared& shared = newShared(board());
    Pool& pool = shared.pool;
};

// Posted right after its append, from the worker's own place, which keeps
// the figure once read.
TEST_F(Workers, OnlyTheNewestFigureOfABatchIsPostedAndStaysReadable) {
    startPool(1);
    LineClient client = connect(0);
    client.send("uno\ndos\n");
    ASSERT_TRUE(eventually([&] { return readFile(board()) == "uno\ndos\n"; }));
    ASSERT_TRUE(eventually([&] { return shared.sala.numero() == 1; }));
    Sala::Puesto otro{500ms};
    const Figura posted = shared.sala.tomar(otro);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->texto, "dos");
    EXPECT_TRUE(pool[0]->tieneCambios());
    EXPECT_EQ(pool[0]->leerCambios()->texto, "dos");
    EXPECT_EQ(pool[0]->leerCambios()->texto, "dos");
}

TEST_F(Workers, MailboxDeliversOnlyTheNewestFigureAtTheNextPause) {
    startPool(1);
    LineClient client = connect(0);
    ASSERT_TRUE(eventually([&] { return countOf(console(), consoleLine::greetingRight) == 1; }));
    mandarCambios("primera");
    mandarCambios("segunda");
    EXPECT_EQ(client.readLine(10s), "segunda");
    EXPECT_EQ(client.readFor(1200ms), "");
}

// Busy from the hand-over on, so posted to while it waits for the greeting,
// and that mail is delivered after the replay.
TEST_F(Workers, WorkerIsBusyFromTheHandOverAndKeepsMailPostedBeforeItsGreeting) {
    startPool(1);
    EXPECT_FALSE(pool[0]->stillAlive());
    LineClient client = connect(0, false);
    EXPECT_TRUE(pool[0]->stillAlive());
    mandarCambios("temprana");
    client.greet();
    EXPECT_EQ(client.readLine(10s), "temprana");
    client.shutdownWrite();
    EXPECT_TRUE(client.closedWithoutData());
    EXPECT_TRUE(eventually([&] { return !pool[0]->stillAlive(); }));
    EXPECT_FALSE(pool[0]->tieneCambios());
}

// Mail posted at any moment to a session asleep on its socket wakes it:
// each figure arrives at the end of the pause it came in, none is left
// asleep.
TEST_F(Workers, MailPostedToASleepingSessionAlwaysWakesIt) {
    startPool(1);
    LineClient client = connect(0);
    ASSERT_TRUE(eventually([&] { return countOf(console(), consoleLine::greetingRight) == 1; }));
    std::mt19937 random(7);
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(Millis(random() % 700));
        mandarCambios(cat("despierta ", std::to_string(i)));
        EXPECT_EQ(client.readLine(10s), cat("despierta ", std::to_string(i)));
    }
}

TEST_F(Workers, HandOverDropsMailLeftForThePreviousClient) {
    startPool(1);
    mandarCambios("para otro");
    LineClient client = connect(0);
    EXPECT_EQ(client.readFor(1200ms), "");
}

TEST_F(Workers, RelayPostsToBusyWorkersOtherThanTheSender) {
    startPool(8);
    std::vector<std::pair<std::size_t, LineClient>> busy;
    for (std::size_t i : {0u, 3u, 5u, 7u}) busy.emplace_back(i, connect(i));
    ASSERT_TRUE(eventually([&] { return countOf(console(), consoleLine::greetingRight) == 4; }));
    Controlador relay(shared.sala);
    EXPECT_FALSE(relay.pasada());
    busy[2].second.send("vieja\nnueva\n");                               // worker 5
    ASSERT_TRUE(eventually([&] { return shared.sala.numero() == 1; }));  // one batch, one post
    EXPECT_TRUE(relay.pasada());
    EXPECT_FALSE(relay.pasada());
    for (auto& [index, client] : busy) {
        if (index == 5)
            EXPECT_EQ(client.readFor(1200ms), "");
        else
            EXPECT_EQ(client.readLine(10s), "nueva") << "worker " << index;
    }
    EXPECT_FALSE(pool[6]->stillAlive());
}

TEST_F(Workers, RelayTakesTheFigureOfALoneClientAndPostsItToNobody) {
    startPool(3);
    LineClient client = connect(1);
    client.send("sola\n");
    ASSERT_TRUE(eventually([&] { return shared.sala.numero() == 1; }));
    Controlador relay(shared.sala);
    EXPECT_TRUE(relay.pasada());
    EXPECT_EQ(client.readFor(1200ms), "");
}

// The last figure of a client that has left is posted before its worker
// shows itself idle: the next client's first figure cannot take its place.
// No relay's thread runs here but the test's own pass, which wakes the other.
TEST_F(Workers, WorkerIsIdleOnlyOnceItsLastFigureIsPosted) {
    startPool(2);
    LineClient staying = connect(1);
    LineClient leaving = connect(0);
    ASSERT_TRUE(eventually([&] { return countOf(console(), consoleLine::greetingRight) == 2; }));
    leaving.send("ultima\n");
    leaving.shutdownWrite();
    EXPECT_TRUE(leaving.closedWithoutData());
    ASSERT_TRUE(eventually([&] { return !pool[0]->stillAlive(); }));
    EXPECT_EQ(shared.sala.numero(), 1u);
    Controlador relay(shared.sala);
    EXPECT_TRUE(relay.pasada());
    EXPECT_EQ(staying.readLine(10s), "ultima");
}

TEST_F(Workers, ConcurrentAppendsKeepEveryLineWhole) {
    constexpr std::size_t clients = 16, figures = 200;
    startPool(clients);
    std::vector<LineClient> connected;
    for (std::size_t i = 0; i < clients; ++i) connected.push_back(connect(i));
    // Replays first: these clients never read, and a replay of the others'
    // figures could fill their sockets. A figure posted reaches each only
    // once its replay is over.
    ASSERT_TRUE(eventually([&] { return countOf(console(), consoleLine::greetingRight) == clients; }));
    mandarCambios("listos");
    for (LineClient& client : connected) ASSERT_EQ(client.readLine(10s), "listos");
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < clients; ++i)
        senders.emplace_back([&, i] {
            std::string burst;
            for (std::size_t f = 0; f < figures; ++f)
                burst += "cliente " + std::to_string(i) + " figura " + std::to_string(f) + " " +
                         std::string(100 + f, char('a' + i)) + "\n";
            connected[i].send(burst);
        });
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(eventually([&] { return countOf(readFile(board()), "\n") == clients * figures; }, 20s));
    const std::string text = readFile(board());
    std::map<std::size_t, std::size_t> nextFigure;
    for (const std::string_view view : splitLines(text)) {
        const std::string line(view);
        std::size_t client = 0, number = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "cliente %zu figura %zu", &client, &number), 2) << line;
        EXPECT_EQ(number, nextFigure[client]++) << "figures of one client stay in order";
        EXPECT_EQ(line, "cliente " + std::to_string(client) + " figura " + std::to_string(number) + " " +
                            std::string(100 + number, char('a' + client)));
    }
}

}  // namespace

namespace {

// What a session finds at the end of its pauses, after posts from senders
// a, b and c (c never posts: it is the session looking). Each step posts a
// figure of an order (or looks, when `sender` is 0) and says what a look by
// `looker` finds, "" for nothing.
struct Paso {
    char sender;  // 'a' or 'b' post; 0 looks
    std::uint64_t orden;
    char looker;
    const char* found;
};
struct Caso {
    const char* name;
    std::vector<Paso> pasos;
};

TEST(Sala, EachLookFindsTheNewestFromAnotherSenderOnceAndNeverAnOlderOne) {
    const std::vector<Caso> casos = {
        {"the newest posted", {{'a', 1, 0, ""}, {'b', 2, 0, ""}, {0, 0, 'c', "b2"}, {0, 0, 'c', ""}}},
        {"never its own: the newest from another sender",
         {{'a', 1, 0, ""}, {'b', 2, 0, ""}, {'b', 3, 0, ""}, {0, 0, 'b', "a1"}, {0, 0, 'a', "b3"}}},
        {"nothing but its own", {{'a', 1, 0, ""}, {'a', 2, 0, ""}, {0, 0, 'a', ""}}},
        {"an older figure does not replace a newer one",
         {{'a', 5, 0, ""}, {'b', 3, 0, ""}, {0, 0, 'c', "a5"}, {0, 0, 'a', "b3"}}},
        {"an older figure of the newest's sender is dropped",
         {{'b', 1, 0, ""}, {'a', 5, 0, ""}, {'a', 4, 0, ""}, {0, 0, 'a', "b1"}, {0, 0, 'c', "a5"}}},
        {"only what came after the last look",
         {{'a', 1, 0, ""}, {0, 0, 'c', "a1"}, {0, 0, 'b', "a1"}, {'a', 2, 0, ""}, {0, 0, 'c', "a2"}, {0, 0, 'c', ""}}},
        {"its own figure after the last look brings nothing again",
         {{'a', 1, 0, ""}, {0, 0, 'b', "a1"}, {'b', 2, 0, ""}, {0, 0, 'b', ""}}},
    };
    for (const Caso& caso : casos) {
        Sala sala;
        Sala::Puesto a{500ms}, b{500ms}, c{500ms};  // none has looked before the first post
        const auto slot = [&](char name) -> Sala::Puesto& { return name == 'a' ? a : name == 'b' ? b : c; };
        std::size_t step = 0;
        for (const Paso& paso : caso.pasos) {
            ++step;
            if (paso.sender != 0) {
                auto figura = std::make_shared<const FiguraGuardada>(FiguraGuardada{
                    cat(std::string_view(&paso.sender, 1), std::to_string(paso.orden)), Orden{.bajo = paso.orden}});
                sala.mandarCambios(slot(paso.sender), std::move(figura));
                continue;
            }
            const Figura reciente = sala.tomar(slot(paso.looker));
            EXPECT_EQ(reciente ? reciente->texto : "", paso.found) << caso.name << ", step " << step;
        }
    }
}

}  // namespace
