// What the operator's side can do to the server: closed standard
// descriptors, a console that takes its output slowly, too few descriptors.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

// A server whose console nobody can see: it is found listening by
// connecting.
std::unique_ptr<Server> startUnseen(const ChildOptions& options, const std::filesystem::path& board,
                                    std::uint16_t& port) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        port = freePort();
        auto server = std::make_unique<Server>(options, std::vector<std::string>{std::to_string(port), board.string()});
        if (eventually([&] { return probe(loopback(port)) || !server->running(); }, 30s) && server->running())
            return server;
    }
    throw std::runtime_error("the server did not start listening");
}

// Started with 0, 1 and 2 closed, the listening socket and the first
// client's connection would take the console's place: clients would read
// the console, and console lines would land in the board.
TEST(Operator, ClosedStandardDescriptorsNeverBecomeAConnectionOrTheBoard) {
    TempDir dir;
    ChildOptions options = Server::optionsIn(dir.path());
    options.closedDescriptors = {0, 1, 2};
    std::uint16_t port = 0;
    auto server = startUnseen(options, dir / "board.pz", port);
    LineClient sender = LineClient::greeted(port);
    sender.send("primera\n");
    ASSERT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "primera\n"; }));
    LineClient receiver = LineClient::greeted(port);
    EXPECT_EQ(receiver.readLine(), "primera");  // its replay: it is past it now
    std::string sent = "primera\n";
    std::string figures;
    for (int i = 0; i < 30; ++i) figures += cat("figura ", std::to_string(i), "\n");
    sender.send(figures);
    sent += figures;
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == sent; })) << readFile(dir / "board.pz");
    EXPECT_TRUE(receivesNewest(receiver, "figura 29", 10s, figures));
    EXPECT_EQ(receiver.readFor(700ms), "");
    EXPECT_EQ(sender.readFor(700ms), "");
    EXPECT_EQ(readFile(dir / "board.pz"), sent);
}

// A console on a non-blocking pipe that a slow reader drains: every line
// arrives whole, none mixed with another.
TEST(Operator, NonBlockingConsoleStillGetsWholeLines) {
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
    ChildOptions options = Server::optionsIn(dir.path());
    options.outDescriptor = writeEnd.get();
    std::string console;
    // Read to the end: the pipe's last lines are there once the server has
    // exited, its write end the only one left.
    std::thread reader([&] {
        char piece[16 * 1024];
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{readEnd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::read(readEnd.get(), piece, sizeof piece);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
            if (n > 0) console.append(piece, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(2ms);  // slower than the server writes
        }
    });
    std::uint16_t port = 0;
    auto server = startUnseen(options, dir / "board.pz", port);
    writeEnd.reset();
    constexpr int figures = 10;
    std::vector<LineClient> senders;
    for (int i = 0; i < figures; ++i) senders.push_back(LineClient::greeted(port));
    for (int i = 0; i < figures; ++i) senders[i].send(std::string(300'000, char('a' + i)) + "\n");
    EXPECT_TRUE(eventually([&] { return countOf(readFile(dir / "board.pz"), "\n") == figures; }, 30s));
    server.reset();
    reader.join();
    for (int i = 0; i < figures; ++i)
        EXPECT_EQ(countOf(console, cat("\n", std::string(300'000, char('a' + i)), "\n")), 1u) << "figure " << i;
}

TEST(Operator, TooFewDescriptorsForThePoolIsAnErrorWithStatusOne) {
    TempDir dir;
    ChildOptions options = Server::optionsIn(dir.path());
    options.descriptorLimit = 1095;  // room for the mailboxes, but hardly a session
    Server server(options, {"0", "board.pz"});
    EXPECT_EQ(server.waitExit(30s), 1);
    EXPECT_EQ(server.out().find(consoleLine::workersReady), std::string::npos) << server.out();
    EXPECT_NE(server.err().find("pizarra: the descriptor limit 1095 cannot hold the workers' mailboxes and a few "
                                "sessions (1096 at least)"),
              std::string::npos)
        << server.err();
}

// Short of descriptors, the server warns at start-up, closes the
// connections it has no room for, reports that at most once a second
// instead of spinning, keeps serving the sessions it has, and serves again
// once descriptors are free.
TEST(Operator, RunningShortOfDescriptorsNeitherSpinsNorStarvesTheSessions) {
    TempDir dir;
    ChildOptions options = Server::optionsIn(dir.path());
    options.descriptorLimit = 1300;
    auto server = Server::listening(options, (dir / "board.pz").string());
    EXPECT_NE(server->err().find("pizarra: warning: the descriptor limit 1300 is below 3100"), std::string::npos)
        << server->err();
    const auto start = std::chrono::steady_clock::now();
    std::vector<LineClient> clients;
    for (int i = 0; i < 400; ++i) clients.push_back(LineClient::greeted(server->port()));
    // Each connection is either served, its session greeted and running, or
    // closed, refused or its session ended for want of descriptors, however
    // long either takes.
    const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
    const auto running = [&] {
        const std::string out = server->out();
        return countOf(out, greetingRight) - countOf(out, consoleLine::sessionFailed);
    };
    std::size_t served = 0;
    EXPECT_TRUE(eventually(
        [&] {
            std::size_t open = 0;
            for (LineClient& client : clients) open += client.drain();
            served = running();
            return open == served;
        },
        60s))
        << served << " served";
    EXPECT_GT(served, 100u);
    EXPECT_LT(served, 300u);
    const long ticksBefore = cpuTicks(server->pid());
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(LineClient::greeted(server->port()).closedWithoutData());
    std::this_thread::sleep_for(2s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(cpuTicks(server->pid()) - ticksBefore, 30);  // a spinning loop takes every tick
    const std::size_t reports = countOf(server->out(), consoleLine::acceptFailed);
    EXPECT_LE(reports, std::size_t(seconds) + 2) << "in " << seconds << " s";
    EXPECT_NE(server->out().find("IOError: accept: Too many open files ("), std::string::npos) << server->out();
    LineClient& stillServed = clients.front();
    stillServed.send("todavia\n");
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "todavia\n"; }));
    clients.clear();
    // Every session that began ends with its client, or has ended for want
    // of a descriptor.
    const std::string sessionEnded = cat(consoleLine::sessionEnded, "\n");
    EXPECT_TRUE(eventually(
        [&] {
            const std::string out = server->out();
            return countOf(out, sessionEnded) + countOf(out, consoleLine::sessionFailed) == countOf(out, greetingRight);
        },
        60s))
        << server->out().substr(0, 2000);
    LineClient again = LineClient::greeted(server->port());
    again.send("de nuevo\n");
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "todavia\nde nuevo\n"; }));
}

// A console nobody reads any more holds the sessions that print, and then
// the accept loop's own lines: a stop signal still ends the process at
// once, with status 2, as the figure being printed was not stored.
TEST(Operator, StalledConsoleDoesNotHoldTheStop) {
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    ChildOptions options = Server::optionsIn(dir.path());
    options.outDescriptor = writeEnd.get();
    std::uint16_t port = 0;
    auto server = startUnseen(options, dir / "board.pz", port);
    writeEnd.reset();
    LineClient sender = LineClient::greeted(port);
    for (int i = 0; i < 4; ++i) sender.send(std::string(40'000, 'f') + "\n");  // more than the pipe holds
    const int capacity = ::fcntl(readEnd.get(), F_GETPIPE_SZ);
    ASSERT_TRUE(eventually([&] {
        int held = 0;
        // full, but for a part of its last page
        return ::ioctl(readEnd.get(), FIONREAD, &held) == 0 && held > capacity - 4096;
    }));
    LineClient newcomer(loopback(port));  // its "Peticion aceptada" waits for the console too
    ASSERT_TRUE(eventually([&] { return unacceptedConnections(port) == 0; }));
    ASSERT_TRUE(server->running());
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->waitExit(5s), 2);
    RecordProperty(
        "stopMilliseconds",
        std::to_string(std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - signalled).count()));
}

// A console that fails (a pipe whose reader is gone, a full disk) loses
// every line: that is said once on standard error, and the sessions go on.
TEST(Operator, FailingConsoleIsSaidOnceOnStandardError) {
    struct Case {
        const char* name;
        bool closedPipe;  // or /dev/full
        const char* reason;
    };
    const Case cases[] = {{"closed pipe", true, "Broken pipe"}, {"/dev/full", false, "No space left on device"}};
    for (const Case& c : cases) {
        TempDir dir;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        Fd readEnd(ends[0]), writeEnd(ends[1]);
        ChildOptions options = Server::optionsIn(dir.path());
        if (c.closedPipe) {
            options.outDescriptor = writeEnd.get();
            readEnd.reset();
        } else {
            options.outFile = "/dev/full";
        }
        std::uint16_t port = 0;
        auto server = startUnseen(options, dir / "board.pz", port);
        writeEnd.reset();
        LineClient sender = LineClient::greeted(port);
        sender.send("uno\ndos\n");
        EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "uno\ndos\n"; })) << c.name;
        const std::string warning = cat("pizarra: warning: the console (standard output) cannot be written: ", c.reason,
                                        "; its lines are lost\n");
        EXPECT_EQ(readFile(options.errFile), warning) << c.name;
    }
}

}  // namespace

// A console that is already full when the server starts (a terminal paused
// with Ctrl-S, a pipe nobody reads) holds its first line: each stop signal
// still ends it, as a stop before any figure was taken, with status 0.
TEST(Operator, ConsoleFullAtStartUpStillHearsTheStop) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        Fd readEnd(ends[0]), writeEnd(ends[1]);
        const std::string filler(4096, 'x');
        while (::write(writeEnd.get(), filler.data(), filler.size()) > 0) {}
        ::fcntl(writeEnd.get(), F_SETFL, 0);  // the server's console blocks, as a shell's would
        ChildOptions options = Server::optionsIn(dir.path());
        options.outDescriptor = writeEnd.get();
        Server server(options, {"0", (dir / "board.pz").string()});
        // The board is made just before the first line is printed.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "board.pz"); }, 10s));
        ASSERT_TRUE(server.running());
        ASSERT_EQ(::kill(server.pid(), signal), 0);
        EXPECT_EQ(server.waitExit(5s), 0) << strsignal(signal);
    }
}
