// A server killed outright (SIGKILL, the OOM killer) in the middle of an
// append: no figure it cut short is ever replayed or kept.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "harness.h"

namespace {

constexpr char record[] = "user.pizarra.anotando";
const std::string repaired = "Pizarra reparada: quitada una figura cortada de ";

void setRecord(const std::filesystem::path& board, std::string_view value) {
    ASSERT_EQ(::setxattr(board.c_str(), record, value.data(), value.size(), 0), 0);
}

// What an append killed half way leaves: the bytes that reached the file
// (a separator first, when they start with an LF), and the record of where
// its figures begin and end, written as a server does, under the board's
// lock. `unwritten` bytes of it never reached the file.
void leaveTornAppend(const std::filesystem::path& board, std::string_view reached, std::size_t unwritten = 10) {
    const Fd fd(::open(board.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
    const std::size_t separator = reached.starts_with('\n') ? 1 : 0;
    const std::size_t from = std::filesystem::file_size(board) + separator;
    const std::string value =
        cat(std::to_string(from), " ", std::to_string(from + reached.size() - separator + unwritten));
    ASSERT_EQ(::fsetxattr(fd.get(), record, value.data(), value.size(), 0), 0);
    ASSERT_TRUE(writeAll(fd.get(), reached));
    ::flock(fd.get(), LOCK_UN);
}

std::string replayOf(std::uint16_t port, std::size_t lines) {
    LineClient client = LineClient::greeted(port);
    std::string got;
    for (std::size_t i = 0; i < lines; ++i)
        if (auto line = client.readLine(10s)) got.append(*line).push_back('\n');
    return got + client.readFor(300ms);
}

TEST(HardKill, TornAppendIsCutAtStartUpAndSaid) {
    struct Case {
        const char* name;
        std::string before, reached;
        std::size_t unwritten;
        std::string after;
    };
    const Case cases[] = {
        {"inside the first figure", "uno\ndos\n", "tres a me", 8, "uno\ndos\n"},
        {"after whole figures", "uno\n", "dos\ntres\ncua", 6, "uno\ndos\ntres\n"},
        {"after a separator", "uno", "\ndos\ntr", 6, "uno\ndos\n"},
        {"at a figure's end", "uno\n", "dos\n", 5, "uno\ndos\n"},
        {"whole but not cleared", "uno\n", "dos\n", 0, "uno\ndos\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "board.pz", c.before);
        leaveTornAppend(dir / "board.pz", c.reached, c.unwritten);
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        EXPECT_EQ(readFile(dir / "board.pz"), c.after) << c.name;
        const std::size_t cut = c.before.size() + c.reached.size() - c.after.size();
        EXPECT_EQ(countOf(server->outOfEveryStart(), repaired), cut > 0 ? 1u : 0u) << c.name;
        if (cut > 0) {
            EXPECT_EQ(countOf(server->outOfEveryStart(), cat(repaired, std::to_string(cut), " bytes\n")), 1u) << c.name;
        }
        char value[32];
        EXPECT_LT(::getxattr((dir / "board.pz").c_str(), record, value, sizeof value), 0) << c.name;
        EXPECT_EQ(replayOf(server->port(), countOf(c.after, "\n")), c.after) << c.name;
    }
}

// A record that is not one of ours, planted by hand or left by a file that
// was since rewritten, cuts nothing: it is removed, and the board stays as
// it is.
TEST(HardKill, RecordThatIsNotOursCutsNothing) {
    struct Case {
        const char* name;
        std::string board, value;
    };
    const Case cases[] = {
        {"unreadable", "uno\ndos", "abc"},
        {"a lone number", "uno\ndos", "0"},
        {"not at a line start", "uno\ndos\n", "5 20"},
        {"past the end of the file", "uno\ndos", "40 50"},
        {"ending before it begins", "uno\ndos", "4 2"},
        {"empty", "uno\ndos", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "board.pz", c.board);
        setRecord(dir / "board.pz", c.value);
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        EXPECT_EQ(readFile(dir / "board.pz"), c.board) << c.name;
        EXPECT_EQ(countOf(server->outOfEveryStart(), "Pizarra "), 0u) << c.name << "\n" << server->out();
        char value[32];
        EXPECT_LT(::getxattr((dir / "board.pz").c_str(), record, value, sizeof value), 0) << c.name;
        const std::string replayed = c.board.ends_with('\n') ? c.board : c.board + "\n";
        EXPECT_EQ(replayOf(server->port(), countOf(replayed, "\n")), replayed) << c.name;
    }
}

// A board that another program appended to after a kill cut a figure
// short, its record kept (or copied along with the file): where the cut
// figure ends and the other program's text begins cannot be told, so
// nothing is cut and no figure of the other program is lost; the console
// says so. Appended after a whole append, nothing is said at all.
TEST(HardKill, BoardAppendedByAnotherProgramAfterAKillLosesNothing) {
    struct Case {
        const char* name;
        std::string reached;
        std::size_t unwritten;
        std::string appended;
        bool said;
    };
    const Case cases[] = {
        {"after a cut figure", "dos\ntres a me", 8, "\ncinco\nseis\n", true},
        {"joined to a cut figure", "dos\ntres a me", 8, "cinco\nseis\n", true},
        {"after a whole append", "dos\ntres\n", 0, "cinco\n", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "killed.pz", "uno\n");
        leaveTornAppend(dir / "killed.pz", c.reached, c.unwritten);
        ASSERT_EQ(std::system(cat("cp -a ", (dir / "killed.pz").string(), " ", (dir / "board.pz").string()).c_str()),
                  0);
        {
            std::ofstream other(dir / "board.pz", std::ios::app | std::ios::binary);
            other << c.appended;
        }
        const std::string board = readFile(dir / "board.pz");
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        EXPECT_EQ(readFile(dir / "board.pz"), board) << c.name;
        EXPECT_EQ(countOf(server->outOfEveryStart(),
                          "Pizarra sin reparar: otro programa anadio figuras tras una figura cortada\n"),
                  c.said ? 1u : 0u)
            << c.name;
        EXPECT_EQ(countOf(server->outOfEveryStart(), repaired), 0u) << c.name;
        EXPECT_EQ(replayOf(server->port(), countOf(board, "\n")), board) << c.name;
    }
}

// A board written by other means that ends without a line break holds no
// cut figure: its last line stays, and is replayed as one.
TEST(HardKill, UnterminatedLastLineWithoutARecordStays) {
    TempDir dir;
    writeFile(dir / "board.pz", "uno\ndos");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    EXPECT_EQ(replayOf(server->port(), 2), "uno\ndos\n");
    EXPECT_EQ(readFile(dir / "board.pz"), "uno\ndos");
    EXPECT_EQ(countOf(server->outOfEveryStart(), repaired), 0u);
}

// Another server on the same board killed in its append: a running server
// never replays what it cut short, and its next append takes it away.
TEST(HardKill, AnotherServersCutFigureIsNeverReplayedNorKept) {
    TempDir dir;
    writeFile(dir / "board.pz", "");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    LineClient sender = LineClient::greeted(server->port());
    sender.send("uno\n");
    ASSERT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "uno\n"; }));
    leaveTornAppend(dir / "board.pz", "dos\ntres a me");
    EXPECT_EQ(replayOf(server->port(), 2), "uno\ndos\n");
    sender.send("cuatro\n");
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "uno\ndos\ncuatro\n"; }))
        << readFile(dir / "board.pz");
    EXPECT_TRUE(server->waitFor(cat(repaired, "9 bytes\n")));
}

// A figure the test can tell whole: its number, its length, then that many
// bytes of filler.
std::string figure(std::size_t number, std::size_t length) {
    std::string text = cat(std::to_string(number), " ", std::to_string(length), " ");
    text.append(length, static_cast<char>('a' + number % 26));
    return text;
}

bool whole(std::string_view line) {
    const auto first = line.find(' '), second = line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    const std::size_t number = std::stoul(std::string(line.substr(0, first)));
    const std::size_t length = std::stoul(std::string(line.substr(first + 1, second - first - 1)));
    return line == figure(number, length);
}

// Killed at random moments while a client streams large and small figures:
// after each restart the board and its replay hold only whole figures.
TEST(HardKill, KilledDuringAppendsLeavesOnlyWholeFigures) {
    TempDir dir;
    writeFile(dir / "board.pz", "");
    std::mt19937 random(12345);
    std::size_t next = 0;
    for (int round = 0; round < 12; ++round) {
        const TempDir console;  // each start's console files of its own
        auto server = Server::listening(console.path(), (dir / "board.pz").string());
        std::string board = readFile(dir / "board.pz");
        const std::vector<std::string_view> lines = splitLines(board);
        for (const std::string_view line : lines)
            EXPECT_TRUE(whole(line)) << "round " << round << ": a cut figure of " << line.size() << " bytes";
        EXPECT_TRUE(board.empty() || board.back() == '\n') << "round " << round;
        EXPECT_EQ(replayOf(server->port(), lines.size()), board) << "round " << round;
        LineClient sender = LineClient::greeted(server->port());
        for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(sender.readLine(10s)) << "round " << round;
        std::atomic<bool> sending{true};
        const bool large = round % 2 == 0;
        std::thread stream([&, first = next] {
            for (std::size_t n = first; sending; ++n) {
                const std::size_t length = large ? 1'000'000 : 20 + n % 180;
                if (!sender.trySend(figure(n, length) + "\n")) return;
            }
        });
        const bool grew = eventually([&] { return std::filesystem::file_size(dir / "board.pz") > board.size(); }, 10s);
        EXPECT_TRUE(grew) << "round " << round << "\n" << server->out().substr(0, 2000);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
        EXPECT_EQ(server->waitExit(5s), 128 + SIGKILL);
        sending = false;
        stream.join();
        next += 1'000'000;
    }
}

}  // namespace
