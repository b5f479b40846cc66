// A server killed outright (SIGKILL, the OOM killer) in the middle of an
// append: no figure it cut short is ever replayed or kept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

enum class Record { current, older };  // an older server's record gives only where the append begins and ends

// What an append killed half way leaves: the bytes that reached the file
// (a separator first, when they start with an LF), and the record of the
// append, written as a server does, under the board's lock: where its
// figures begin and end, then each figure's length. `unwritten` bytes of
// it never reached the file: the rest of the figure that was cut short.
// A long batch's record lists only the first `listed` lengths.
void leaveTornAppend(const std::filesystem::path& board, std::string_view reached, std::size_t unwritten = 10,
                     Record kind = Record::current, std::size_t listed = SIZE_MAX) {
    const Fd fd(::open(board.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
    const std::size_t separator = reached.starts_with('\n') ? 1 : 0;
    const std::size_t from = std::filesystem::file_size(board) + separator;
    const std::string_view figures = reached.substr(separator);
    std::string value = cat(std::to_string(from), " ", std::to_string(from + figures.size() + unwritten));
    for (std::size_t start = 0, n = 0; kind == Record::current && start < figures.size() + unwritten && n < listed;
         ++n) {
        const std::size_t lf = figures.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? figures.size() + unwritten : lf + 1;
        value += cat(" ", std::to_string(end - start));
        start = end;
    }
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
        std::size_t listed = SIZE_MAX;
    };
    const Case cases[] = {
        {"inside the first figure", "uno\ndos\n", "tres a me", 8, "uno\ndos\n"},
        {"after whole figures", "uno\n", "dos\ntres\ncua", 6, "uno\ndos\ntres\n"},
        {"after a separator", "uno", "\ndos\ntr", 6, "uno\ndos\n"},
        {"at a figure's end", "uno\n", "dos\n", 5, "uno\ndos\n"},
        {"whole but not cleared", "uno\n", "dos\n", 0, "uno\ndos\n"},
        {"past the figures a long batch lists", "uno\n", "dos\ntres\ncuatro\ncinco\nse", 3,
         "uno\ndos\ntres\ncuatro\ncinco\n", 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "board.pz", c.before);
        leaveTornAppend(dir / "board.pz", c.reached, c.unwritten, Record::current, c.listed);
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
        {"lengths past its end", "uno\ndos", "4 8 5"},
        {"a figure of no length", "uno\ndos", "4 8 4 0"},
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

// Another program appended to the board after a kill cut a figure short,
// with the record still there (or copied along with the file by `cp -a`).
// The record's lengths say where each whole figure ends. The file ending
// inside the cut figure holds no one else's line: the cut goes. A whole
// line in its place may be the other program's own, written after a kill
// that left nothing of the figure: nothing is cut, and the console says so.
// After an append that ended nothing is said at all.
TEST(HardKill, AnotherProgramsLineAfterACutIsNeverCut) {
    const std::string torn(5000, 'x');
    struct Case {
        const char* name;
        std::string reached;
        std::size_t unwritten;
        std::string appended, after;
        std::size_t cut;  // 0: nothing is cut
        bool said;        // that nothing could be cut
    };
    const std::string uno = "uno\n";
    const Case cases[] = {
        {"a short append without its LF", torn, 5001, "\nb", cat(uno, torn, "\nb"), 0, true},
        {"a short append with its LF", torn, 5001, "\nb\n", cat(uno, torn, "\nb\n"), 0, true},
        {"several lines, the last unended", torn, 5001, "\nb\nc\nd", cat(uno, torn, "\nb\nc\nd"), 0, true},
        {"past the append's end", torn, 5001, cat("\n", std::string(6000, 'b'), "\n"),
         cat(uno, torn, "\n", std::string(6000, 'b'), "\n"), 0, true},
        {"after whole figures", "dos\ntres a me", 8, "\ncinco\nseis\n", "uno\ndos\ntres a me\ncinco\nseis\n", 0, true},
        {"joined to a cut figure, no longer", "dos\ntres a me", 8, "cinco\nseis\n", "uno\ndos\ntres a mecinco\nseis\n",
         0, true},
        {"joined to a cut figure, longer", "dos\ntres a me", 8, "cinco cinco\nseis\n",
         "uno\ndos\ntres a mecinco cinco\nseis\n", 0, true},
        // Killed before a byte of its figure: the other program's line is
        // all there is in its place, shorter than the figure.
        {"a whole line where nothing was written", "", 20, "cinco\n", "uno\ncinco\n", 0, true},
        {"a line break where nothing was written", "", 20, "\ncinco\n", "uno\n\ncinco\n", 0, false},
        {"unended text glued to the cut figure", "dos\ntres a me", 8, "b", "uno\ndos\n", 10, false},
        {"after a whole append", "dos\ntres\n", 0, "cinco\n", "uno\ndos\ntres\ncinco\n", 0, false},
    };
    for (const Case& c : cases) {
        for (const bool copied : {false, true}) {
            TempDir dir;
            const std::filesystem::path killed = dir / (copied ? "killed.pz" : "board.pz");
            writeFile(killed, "uno\n");
            leaveTornAppend(killed, c.reached, c.unwritten);
            if (copied) {
                ASSERT_EQ(std::system(cat("cp -a ", killed.string(), " ", (dir / "board.pz").string()).c_str()), 0);
            }
            {
                std::ofstream other(dir / "board.pz", std::ios::app | std::ios::binary);
                other << c.appended;
            }
            auto server = Server::listening(dir.path(), (dir / "board.pz").string());
            const std::string name = cat(c.name, copied ? ", copied" : "");
            EXPECT_EQ(readFile(dir / "board.pz"), c.after) << name;
            EXPECT_EQ(countOf(server->outOfEveryStart(), repaired), c.cut > 0 ? 1u : 0u) << name;
            if (c.cut > 0) {
                EXPECT_EQ(countOf(server->outOfEveryStart(), cat(repaired, std::to_string(c.cut), " bytes\n")), 1u)
                    << name;
            }
            EXPECT_EQ(countOf(server->outOfEveryStart(),
                              "Pizarra sin reparar: otro programa anadio figuras tras una figura cortada\n"),
                      c.said ? 1u : 0u)
                << name;
            char value[32];
            EXPECT_LT(::getxattr((dir / "board.pz").c_str(), record, value, sizeof value), 0) << name;
            const std::string replayed = c.after.ends_with('\n') ? c.after : c.after + "\n";
            EXPECT_EQ(replayOf(server->port(), countOf(replayed, "\n")), replayed) << name;
        }
    }
}

// A record left by an older server, which gave no figure's length: read
// as that server read it where the append's first line settles it, and
// otherwise the board stays whole, and the console says so, since a cut
// figure and another program's line after it cannot be told apart there.
TEST(HardKill, OlderServersRecordCutsOnlyWhatItSettles) {
    const std::string unrepaired =
        "Pizarra sin reparar: una version anterior del servidor corto una figura que no se puede separar de lo que la "
        "sigue\n";
    const std::string joined = "Pizarra sin reparar: otro programa anadio figuras tras una figura cortada\n";
    struct Case {
        const char* name;
        std::string reached;
        std::size_t unwritten;
        std::string appended, after;
        std::size_t cut;
        const std::string* said;
    };
    const Case cases[] = {
        {"inside the first figure", "tres a me", 8, "", "uno\n", 9, nullptr},
        {"whole but not cleared", "dos\ntres\n", 0, "", "uno\ndos\ntres\n", 0, nullptr},
        {"past its first line", "dos\ntres\ncua", 6, "", "uno\ndos\ntres\ncua", 0, &unrepaired},
        {"another program's line after the first", std::string(5000, 'x'), 5001, "\nb",
         cat("uno\n", std::string(5000, 'x'), "\nb"), 0, &unrepaired},
        {"grown past its end by another program", "tres a me", 8, "\ncinco\nseis\n", "uno\ntres a me\ncinco\nseis\n", 0,
         &joined},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "board.pz", "uno\n");
        leaveTornAppend(dir / "board.pz", c.reached, c.unwritten, Record::older);
        {
            std::ofstream other(dir / "board.pz", std::ios::app | std::ios::binary);
            other << c.appended;
        }
        auto server = Server::listening(dir.path(), (dir / "board.pz").string());
        EXPECT_EQ(readFile(dir / "board.pz"), c.after) << c.name;
        EXPECT_EQ(countOf(server->outOfEveryStart(), cat(repaired, std::to_string(c.cut), " bytes\n")),
                  c.cut > 0 ? 1u : 0u)
            << c.name;
        EXPECT_EQ(countOf(server->outOfEveryStart(), "Pizarra sin reparar: "), c.said ? 1u : 0u) << c.name;
        if (c.said) {
            EXPECT_EQ(countOf(server->outOfEveryStart(), *c.said), 1u) << c.name;
        }
        char value[32];
        EXPECT_LT(::getxattr((dir / "board.pz").c_str(), record, value, sizeof value), 0) << c.name;
        const std::string replayed = c.after.ends_with('\n') ? c.after : c.after + "\n";
        EXPECT_EQ(replayOf(server->port(), countOf(replayed, "\n")), replayed) << c.name;
    }
}

// The same found by a running server's next append, after another server
// was killed in its own: the cut figure goes before the append; then, with
// another program's line after a second cut, both stay and it is said.
TEST(HardKill, CutFigureOfAnotherServerIsSettledByTheNextAppend) {
    TempDir dir;
    writeFile(dir / "board.pz", "");
    auto server = Server::listening(dir.path(), (dir / "board.pz").string());
    LineClient sender = LineClient::greeted(server->port());
    sender.send("uno\n");
    ASSERT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "uno\n"; }));
    leaveTornAppend(dir / "board.pz", std::string(5000, 'x'), 5001);
    sender.send("dos\n");
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == "uno\ndos\n"; }))
        << readFile(dir / "board.pz").substr(0, 200);
    EXPECT_TRUE(server->waitFor(cat(repaired, "5000 bytes\n")));

    leaveTornAppend(dir / "board.pz", "tres a me", 8);
    {
        std::ofstream other(dir / "board.pz", std::ios::app | std::ios::binary);
        other << "\nb\n";
    }
    sender.send("cuatro\n");
    const std::string kept = "uno\ndos\ntres a me\nb\ncuatro\n";
    EXPECT_TRUE(eventually([&] { return readFile(dir / "board.pz") == kept; })) << readFile(dir / "board.pz");
    EXPECT_TRUE(server->waitFor("Pizarra sin reparar: otro programa anadio figuras tras una figura cortada\n"));
    EXPECT_EQ(replayOf(server->port(), 5), kept);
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
