// The board file as sessions replay it and store to it, also shared with
// another server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Everything a client receives until `expected` bytes have come, or the
// time is up.
std::string receive(LineClient& client, std::size_t expected, Millis limit = 20s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline && !client.ended())
        got += client.readFor(200ms);
    return got;
}

// Mixed line ends, lines far longer than any buffer, a missing last
// terminator: the replay is what a line-by-line one sends, byte for byte.
TEST(Replay, SendsEveryLineWithLfWhateverItsLengthOrEnd) {
    const std::string longLine(3 * 1024 * 1024 + 17, 'l');
    struct Case {
        const char* name;
        std::string board;
        std::string sent;
    };
    const Case cases[] = {
        {"mixed ends", "uno\r\ndos\rtres\n\ncuatro\r\r\n", "uno\ndos\ntres\n\ncuatro\n\n"},
        {"no last terminator", "uno\ndos", "uno\ndos\n"},
        {"long lines", cat(longLine, "\r\n", longLine, "\r", "x"), cat(longLine, "\n", longLine, "\nx\n")},
        {"CR LF across a piece boundary", cat(std::string(65535, 'a'), "\r\nb"), cat(std::string(65535, 'a'), "\nb\n")},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "board.pz", c.board);
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        LineClient client = LineClient::greeted(server->port());
        const std::string got = receive(client, c.sent.size());
        EXPECT_EQ(got.size(), c.sent.size()) << c.name;
        EXPECT_TRUE(got == c.sent) << c.name;
        EXPECT_EQ(client.readFor(300ms), "") << c.name;
    }
}

// A board line far longer than the server should ever hold at once, read
// by a client: the replay streams it in pieces.
TEST(Replay, HugeBoardLineCostsNoMoreMemoryThanAPiece) {
    TempDir dir;
    const std::size_t size = 256u * 1024 * 1024;
    writeFile(dir / "board.pz", std::string(size, 'z'));
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    const long before = residentKiB(server->pid());
    LineClient client = LineClient::greeted(server->port());
    long peak = before;
    std::size_t received = 0;
    while (received < size + 1) {
        const std::string piece = client.readFor(50ms);
        if (piece.empty() && client.ended()) break;
        received += piece.size();
        peak = std::max(peak, residentKiB(server->pid()));
    }
    EXPECT_EQ(received, size + 1);
    EXPECT_LT(peak - before, 16 * 1024 * sanitizerMemoryFactor) << before << " KiB before, " << peak << " KiB at most";
}

// Clients that stop reading during the replay of a board of 1 MiB lines:
// each holds its worker and a bounded amount of memory.
TEST(Replay, StalledReplaysHoldBoundedMemoryEach) {
    TempDir dir;
    std::string board;
    for (int i = 0; i < 64; ++i) board += std::string(1024 * 1024, char('a' + i % 26)) + "\n";
    writeFile(dir / "board.pz", board);
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    const long before = residentKiB(server->pid());
    constexpr int stalled = 200;
    std::vector<LineClient> readers;
    for (int i = 0; i < stalled; ++i) {
        readers.push_back(LineClient::greeted(server->port()));
        const int small = 4096;
        ::setsockopt(readers.back().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n"), stalled, 30s));
    std::vector<int> readerFds;
    for (const LineClient& reader : readers) readerFds.push_back(reader.fd());
    const auto filled = [&] {
        const std::vector<std::size_t> unsent = peerUnsentBytes(readerFds);
        return std::all_of(unsent.begin(), unsent.end(), [](std::size_t bytes) { return bytes > 0; });
    };
    ASSERT_TRUE(eventually(filled, 30s)) << "every replay has filled its socket and waits";
    const long after = residentKiB(server->pid());
    const long perSession = (after - before) / stalled;
    RecordProperty("KiBPerStalledReplay", std::to_string(perSession));
    EXPECT_LT(perSession, 160 * sanitizerMemoryFactor) << before << " KiB before, " << after << " KiB after";
    LineClient other = LineClient::greeted(server->port());  // the others are still served
    EXPECT_EQ(receive(other, board.size()).size(), board.size());
    other.send("sigo\n");
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz").ends_with("\nsigo\n"); }));
}

// Two servers appending to one board: their figures never mix, tear or
// leave empty lines, also when the board ends without a line break.
TEST(SharedBoard, TwoServersOnOneBoardKeepEveryLineWhole) {
    TempDir one, two, boards;
    const std::string board = (boards / "board.pz").string();
    writeFile(board, "ajena sin fin");
    auto first = Server::listening(one.path(), board);
    auto second = Server::listening(two.path(), board);
    constexpr int clientsEach = 4, figures = 1500;
    std::vector<std::thread> senders;
    for (int c = 0; c < 2 * clientsEach; ++c)
        senders.emplace_back([&, c] {
            LineClient client = LineClient::greeted((c % 2 ? second : first)->port());
            std::string burst;
            for (int f = 0; f < figures; ++f)
                burst += cat("c", std::to_string(c), " f", std::to_string(f), " ", std::string(f % 50, 'x'), "\n");
            client.send(burst);
            client.shutdownWrite();
            client.readFor(10s);  // until the server closes
        });
    for (auto& sender : senders) sender.join();
    const std::string text = readFile(board);
    ASSERT_TRUE(text.starts_with("ajena sin fin\n"));
    EXPECT_TRUE(text.ends_with("\n"));
    const std::vector<std::string_view> lines = splitLines(text);
    std::map<int, int> next;
    for (std::size_t index = 1; index < lines.size(); ++index) {  // after the foreign line
        const std::string line(lines[index]);
        int c = -1, f = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "c%d f%d", &c, &f), 2) << "line " << index << ": '" << line << "'";
        EXPECT_EQ(f, next[c]++) << line;
        EXPECT_EQ(line, cat("c", std::to_string(c), " f", std::to_string(f), " ", std::string(f % 50, 'x')));
    }
    EXPECT_EQ(lines.size(), std::size_t(1 + 2 * clientsEach * figures));
}

// Another program that takes the board's advisory lock holds the appends
// until it lets go; then the figure lands whole.
TEST(SharedBoard, ForeignLockHoldsAppendsUntilItIsReleased) {
    TempDir dir;
    writeFile(dir / "board.pz", "");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    LineClient client = LineClient::greeted(server->port());
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n")));
    Fd held(::open((dir / "board.pz").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    client.send("espera\n");
    ASSERT_TRUE(server->waitFor("espera\n"));  // printed
    const auto waitsForTheLock = [&] {
        const auto calls = blockedSystemCalls(server->pid());
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& call) { return !call.empty() && call[0] == SYS_flock; });
    };
    ASSERT_TRUE(eventually(waitsForTheLock));
    EXPECT_EQ(readFile(dir / "board.pz"), "");
    held.reset();
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "espera\n"; }));
}

// The board stays open between appends: a file that takes its name while
// the server runs, or its name taken away, is what the next append finds.
// Each figure is sent once the one before it is stored, so no append can
// be under way while the name changes.
TEST(Board, ReplacedUnderARunningServerTakesTheNextAppend) {
    struct Case {
        const char* name;
        void (*change)(const std::filesystem::path& board);
        std::string after;  // the board that the next append finds, with its figure
    };
    const Case cases[] = {
        {"renamed over",
         [](const std::filesystem::path& board) {
             writeFile(board.string() + ".new", "otra\n");
             std::filesystem::rename(board.string() + ".new", board);
         },
         "otra\ndos\n"},
        {"removed", [](const std::filesystem::path& board) { std::filesystem::remove(board); }, "dos\n"},
        {"removed and written anew",
         [](const std::filesystem::path& board) {
             std::filesystem::remove(board);
             writeFile(board, "nueva\n");
         },
         "nueva\ndos\n"},
        {"its folder's entry moved away",
         [](const std::filesystem::path& board) {
             std::filesystem::rename(board, board.string() + ".old");
             writeFile(board, "");
         },
         "dos\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "board.pz", "");
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        LineClient client = LineClient::greeted(server->port());
        client.send("uno\n");
        ASSERT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "uno\n"; })) << c.name;
        c.change(dir / "board.pz");
        client.send("dos\n");
        EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == c.after; }))
            << c.name << ": " << readFile(dir / "board.pz");
        client.send("tres\n");
        EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == c.after + "tres\n"; })) << c.name;
        if (std::filesystem::exists(dir / "board.pz.old")) {
            EXPECT_EQ(readFile(dir / "board.pz.old"), "uno\n") << c.name;
        }
    }
}

}  // namespace
