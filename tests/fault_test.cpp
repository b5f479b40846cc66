// Clients and files that misbehave: the server keeps serving everyone else.
#include <random>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "ServerFixture.h"

namespace {

std::string boardOfLines(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += cat("linea ", std::to_string(i), " ", std::string(30, 'x'), "\n");
    return text;
}

class Faults : public ServerFixture {
protected:
    void SetUp() override {}  // each test starts the server on a board of its own
    std::size_t sessionsEnded() const {
        const std::string out = server->out();
        return countOf(out, consoleLine::sessionFailed) + countOf(out, cat(consoleLine::sessionEnded, "\n")) +
               countOf(out, cat(consoleLine::greetingWrong, "\n"));
    }
    // Two fresh clients: one's figure reaches the other.
    void expectRelayWorks(const std::string& figure) {
        LineClient sender = LineClient::greeted(port());
        LineClient receiver = LineClient::greeted(port());
        drainReplay(sender);
        drainReplay(receiver);
        sender.send(figure + "\n");
        // What is left of a slow replay may come first.
        EXPECT_TRUE(receivesNewest(receiver, figure, 10s));
    }
    static std::size_t drainReplay(LineClient& client) {
        std::size_t lines = 0;
        while (client.readLine(700ms)) ++lines;
        return lines;
    }
};

TEST_F(Faults, ThousandsOfResetConnectionsLeaveEveryWorkerUsable) {
    const std::string initial = boardOfLines(100'000);  // 4 MB: more than the socket buffers hold
    start(initial);
    constexpr std::size_t resets = 2000;
    for (std::size_t i = 0; i < resets; ++i) {
        LineClient client = LineClient::greeted(port());
        switch (i % 3) {
        case 0:  // at once: while waiting for the greeting or replaying
            break;
        case 1:  // in the middle of the replay
            ASSERT_TRUE(client.readLine()) << i;
            break;
        case 2:  // in the figure loop
            client.send("se va\n");
            break;
        }
        client.reset();
    }
    ASSERT_TRUE(eventually([&] { return sessionsEnded() >= resets; }, 60s)) << sessionsEnded() << " sessions ended";

    LineClient replayed = LineClient::greeted(port());
    EXPECT_GE(drainReplay(replayed), 100'000u);
    expectRelayWorks("todavia funciona");
    ASSERT_TRUE(eventually([&] { return sessionsEnded() == resets + 2; }));
    // Each worker shows itself idle right after its last line; `replayed` holds one.
    ASSERT_TRUE(eventually([&] { return idleWorkers(server->pid()) >= 999; })) << idleWorkers(server->pid());

    writeFile(board(), "corta\n");  // a thousand replays of 4 MB would only measure the machine
    const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
    const std::size_t greetedBefore = countOf(server->out(), greetingRight);
    std::vector<LineClient> full;
    for (int i = 0; i < 999; ++i) full.push_back(LineClient::greeted(port()));  // and `replayed`
    EXPECT_TRUE(server->waitFor(greetingRight, greetedBefore + 999, 60s));
    LineClient refused(port());
    EXPECT_TRUE(refused.closedWithoutData(5s));
}

TEST_F(Faults, ClientsThatStopReadingHoldOnlyTheirOwnWorker) {
    start(boardOfLines(400'000));                              // 16 MB
    LineClient stalledInReplay = LineClient::greeted(port());  // never reads
    LineClient stalledInDelivery = LineClient::greeted(port());
    drainReplay(stalledInDelivery);
    // Large figures, one per pause, until its socket buffers are full.
    LineClient sender = LineClient::greeted(port());
    drainReplay(sender);
    const std::string big(512 * 1024, 'g');
    for (int i = 0; i < 12; ++i) {
        sender.send(big + std::to_string(i) + "\n");
        std::this_thread::sleep_for(550ms);
    }
    LineClient late = LineClient::greeted(port());
    EXPECT_EQ(drainReplay(late), 400'000u + 12);
    expectRelayWorks("los demas siguen");
    EXPECT_TRUE(server->running());
}

TEST_F(Faults, RandomBinaryGreetingsAreRefused) {
    start("privado\n");
    std::mt19937 random(20261222);
    constexpr int attempts = 200;
    for (int i = 0; i < attempts; ++i) {
        std::string greeting(1 + random() % 200, '\0');
        for (char& byte : greeting) byte = static_cast<char>(random());
        LineClient client(port());
        client.send(greeting);
        client.shutdownWrite();
        EXPECT_TRUE(client.closedWithoutData()) << "attempt " << i;
    }
    EXPECT_TRUE(server->waitFor(cat(consoleLine::greetingWrong, "\n"), attempts));
    EXPECT_EQ(countOf(server->out(), consoleLine::greetingRight), 0u);
    EXPECT_EQ(boardText(), "privado\n");
    expectRelayWorks("sigue en pie");
}

TEST_F(Faults, ControlBytesAndInvalidTextAreFiguresLikeAnyOther) {
    start("");
    LineClient sender = LineClient::greeted(port());
    LineClient receiver = LineClient::greeted(port());
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n"), 2));
    ASSERT_TRUE(moreSessionsWait(server->pid(), 0, 2));  // both replays are over
    const std::string raw = bytes("nul\0nul\xff\xfe\xc3\x28\rlone\r\rcr\x01\x7f\n");
    sender.send(raw);
    EXPECT_TRUE(eventually([&] { return boardText() == bytes("nul\0nul\xff\xfe\xc3\x28\nlone\n\ncr\x01\x7f\n"); }));
    EXPECT_EQ(receiver.readLine(10s), "cr\x01\x7f");
}

TEST_F(Faults, HugeLineWithoutTerminatorKeepsMemoryBounded) {
    start("");
    LineClient bystander = LineClient::greeted(port());
    ASSERT_TRUE(moreSessionsWait(server->pid(), 0));
    const long before = residentKiB(server->pid());
    std::thread flood([&] {
        LineClient flooder = LineClient::greeted(port());
        const std::string block(1024 * 1024, 'z');
        try {
            for (int i = 0; i < 64; ++i) flooder.send(block);  // 64 MiB, no line break
        } catch (const std::exception&) {
            // the server closed the connection once the line passed the cap
        }
    });
    EXPECT_TRUE(server->waitFor("IOError: read: line longer than 1048576 bytes\n", 1, 30s));
    flood.join();
    const long after = residentKiB(server->pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    bystander.send("sigo aqui\n");
    EXPECT_TRUE(eventually([&] { return boardText() == "sigo aqui\n"; }));
    EXPECT_EQ(std::string(boardText()).find('z'), std::string::npos);
}

// Nothing but a regular file is ever used as the board: a FIFO in its
// place once held every session in open() for good.
class NotAFile : public Faults {
protected:
    void expectSessionsFailUntilTheFileIsBack(void (*replace)(const std::filesystem::path&),
                                              std::string_view appendReason) {
        start("uno\n");
        LineClient before = LineClient::greeted(port());
        EXPECT_EQ(before.readLine(), "uno");
        std::filesystem::remove(board());
        replace(board());

        std::vector<LineClient> replays;
        for (int i = 0; i < 50; ++i) replays.push_back(LineClient::greeted(port()));
        for (LineClient& replay : replays) EXPECT_TRUE(replay.closedWithoutData());
        EXPECT_TRUE(server->waitFor(
            cat(consoleLine::sessionFailed, "IOError: open ", board().string(), ": Not a regular file\n"), 50));
        before.send("dos\n");
        EXPECT_TRUE(server->waitFor(
            cat(consoleLine::sessionFailed, "IOError: open ", board().string(), ": ", appendReason, "\n")));
        EXPECT_TRUE(before.closedWithoutData());

        std::filesystem::remove(board());
        writeFile(board(), "");
        LineClient again = LineClient::greeted(port());
        again.send("tres\n");
        EXPECT_TRUE(eventually([&] { return boardText() == "tres\n"; }));
    }
};

TEST_F(NotAFile, BoardReplacedByADirectoryFailsSessionsUntilItIsBack) {
    expectSessionsFailUntilTheFileIsBack([](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
                                         "Is a directory");
}

TEST_F(NotAFile, BoardReplacedByAFifoFailsSessionsWithoutBlockingThem) {
    expectSessionsFailUntilTheFileIsBack(
        [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file");
}

// A full disk or a file size limit cuts an append short: the half line is
// taken back out, the session says why and ends, and the server lives on.
TEST_F(Faults, FailedAppendLeavesNoHalfLineAndEndsOnlyThatSession) {
    constexpr long limit = 64 * 1024;                  // for the console file too: keep its lines few
    const std::string figure = "0123456789 figura 1";  // 20 bytes with its LF
    // Room for four figures and half of a fifth.
    const std::string filler = std::string(limit - 4 * 20 - 10 - 1, 'b') + "\n";
    start(filler, limit);
    LineClient client = LineClient::greeted(port());
    drainReplay(client);
    for (int i = 0; i < 5; ++i) client.send(figure + "\n");
    EXPECT_TRUE(
        server->waitFor(cat(consoleLine::sessionFailed, "IOError: write ", board().string(), ": File too large\n")));
    EXPECT_TRUE(client.closedWithoutData());
    EXPECT_EQ(boardText(), cat(filler, figure, "\n", figure, "\n", figure, "\n", figure, "\n"));
    EXPECT_EQ(countOf(server->out(), figure + "\n"), 5u);
    LineClient next = LineClient::greeted(port());
    EXPECT_EQ(drainReplay(next), 5u);
    EXPECT_TRUE(server->running());
}

// Root reads every file by its capabilities: without them, the owner's
// write right alone keeps the board from the server run as root too.
TEST_F(Faults, UnreadableBoardFailsTheReplayButNotTheWorker) {
    ChildOptions options = Server::optionsIn(dir.path());
    if (::geteuid() == 0)
        options.runUnder = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                            "--inh-caps=-dac_override,-dac_read_search", "--"};
    writeFile(board(), "uno\n");
    server = Server::listening(options, board().string());
    std::filesystem::permissions(board(), std::filesystem::perms::owner_write);
    LineClient refused = LineClient::greeted(port());
    EXPECT_TRUE(refused.closedWithoutData());
    EXPECT_TRUE(server->waitFor("IOError: open " + board().string() + ": Permission denied\n"));
    std::filesystem::permissions(board(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    LineClient served = LineClient::greeted(port());
    EXPECT_EQ(served.readLine(), "uno");
}

// A client reset while the server is blocked writing to it: the write takes
// the reset's error, and the read after it sees an ordinary end of stream.
// The text the client left without a line end was cut by the reset and is
// no figure; the figure it sent whole before it still is.
TEST_F(Faults, ResetWhileTheServerWritesStoresNoCutFigure) {
    struct Case {
        const char* name;
        std::size_t boardLines;  // 400,000: a replay far larger than the socket buffers
        int mails;               // long figures mailed to the client, one a pause
    };
    const Case cases[] = {{"in the replay", 400'000, 0}, {"in a delivery", 1, 12}};
    for (const Case& c : cases) {
        start(boardOfLines(c.boardLines));
        LineClient stalled = LineClient::greeted(port());  // never reads past its replay
        if (c.mails > 0) {
            ASSERT_EQ(stalled.readLine(), "linea 0 " + std::string(30, 'x')) << c.name;
        }
        LineClient sender = LineClient::greeted(port());
        drainReplay(sender);
        // Blocked once a pause's mail adds nothing to what waits for the client.
        std::size_t unsent = 0;
        const bool blocked = eventually(
            [&, mail = 0]() mutable {
                if (mail < c.mails) sender.send(cat(std::string(900 * 1024, 'g'), std::to_string(mail++), "\n"));
                std::this_thread::sleep_for(700ms);
                const std::size_t before = std::exchange(unsent, peerUnsentBytes(stalled.fd()));
                return unsent > 0 && unsent == before;
            },
            30s);
        ASSERT_TRUE(blocked) << c.name << ": " << unsent << " bytes wait for the client";
        stalled.send("entera\ncortada por el reset");
        stalled.reset();
        EXPECT_TRUE(server->waitFor(cat(consoleLine::sessionEnded, "\n"))) << c.name;
        EXPECT_TRUE(boardText().ends_with("\nentera\n")) << c.name;
        EXPECT_EQ(countOf(server->out(), "cortada"), 0u) << c.name;
        expectRelayWorks("despues del reset");
    }
}

}  // namespace
