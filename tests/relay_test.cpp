// Figures passed between clients through the relay, as clients see them.
#include "ServerFixture.h"

namespace {

class Relay : public ServerFixture {
protected:
    // Greeted clients whose sessions have reached the figure loop.
    std::vector<LineClient> clients(std::size_t count) {
        std::vector<LineClient> made;
        for (std::size_t i = 0; i < count; ++i) made.push_back(LineClient::greeted(port()));
        greeted += count;
        EXPECT_TRUE(server->waitFor(greetingRight, greeted));
        std::this_thread::sleep_for(100ms);
        return made;
    }

    const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
    const std::string accepted = cat(consoleLine::accepted, "\n");
    std::size_t greeted = 0;
};

TEST_F(Relay, FigureReachesEveryOtherClientButNotItsSender) {
    auto c = clients(3);
    c[0].send("triangulo\n");
    EXPECT_EQ(c[1].readLine(2s), "triangulo");
    EXPECT_EQ(c[2].readLine(2s), "triangulo");
    EXPECT_EQ(c[0].readFor(1200ms), "");
}

TEST_F(Relay, EmptyFigureIsRelayedAsAnEmptyLine) {
    auto c = clients(2);
    c[0].send("\r\n");
    EXPECT_EQ(c[1].readLine(2s), "");
    EXPECT_EQ(boardText(), "\n");
}

TEST_F(Relay, OnlyTheNewestFigureOfABurstIsDelivered) {
    auto c = clients(2);
    c[0].send("uno\ndos\ntres\n");
    EXPECT_EQ(c[1].readLine(2s), "tres");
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
    EXPECT_EQ(c[1].readLine(2s), "figura 19999");
    EXPECT_EQ(c[1].readFor(1200ms), "");
}

// The relay scans the pool in index order: an older figure from a later
// worker must not take the place of a newer one from an earlier worker.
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
        std::optional<std::string> got;
        for (auto line = c[0].readLine(1200ms); line; line = c[0].readLine(700ms)) got = line;
        EXPECT_EQ(got.value_or("nothing") + "\n", newest) << "round " << round;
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
    std::this_thread::sleep_for(50ms);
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
    EXPECT_EQ(c[1].readLine(2s), "para ti");
    EXPECT_EQ(c[0].readLine(2s), std::string(15, 'x'));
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
    while (auto line = c[1].readLine(1200ms)) got.push_back(*line);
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
    ASSERT_EQ(c[1].readLine(2s), "despierta");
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
        passing.send(cat("hola servidor pizarra\nde paso ", std::to_string(i), "\n"));
        passing.shutdownWrite();
        passing.readFor(2s);  // the replay, up to the server's close
        ASSERT_TRUE(passing.ended());
        EXPECT_EQ(c[0].readLine(2s), cat("de paso ", std::to_string(i))) << i;
    }
}

// A client connected but not yet greeted is posted to; what was posted
// then is in its replay, and it gets it once.
TEST_F(Relay, FigurePostedBeforeAGreetingArrivesOnlyInTheReplay) {
    auto c = clients(1);
    LineClient slow(port());
    ASSERT_TRUE(server->waitFor(accepted, 2));
    std::this_thread::sleep_for(100ms);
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
    std::this_thread::sleep_for(100ms);  // the worker shows itself idle right after that line
    LineClient next = LineClient::greeted(port());
    next.send("hay sitio\n");
    EXPECT_TRUE(eventually([&] { return boardText() == "hay sitio\n"; }));
    EXPECT_EQ(busy[0].readLine(3s), "hay sitio");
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
