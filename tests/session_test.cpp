// A client's session as the client and the console see it.
#include <algorithm>

#include "ServerFixture.h"

namespace {

// Tests talk to a running server through LineClient connections and check three things: the bytes
// that come back, the board file and the console output. A session goes from greeting to replay of
// the board to figures, and the tests step through it in that order. The server works on its own
// time, so states it has yet to reach are polled with eventually, boardBecomes or waitFor. Several
// tests that end or break a session finish with expectServedAgain. Derived fixtures override
// initialBoard to start from a given content.
class Session : public ServerFixture {
protected:
    // A new client is still served from the first worker on.
    void expectServedAgain() {
        LineClient probe = LineClient::greeted(port());
        probe.send("probe\n");
        // Looks at the end of the board alone, so it works after whatever the calling test has
        // stored.
        EXPECT_TRUE(eventually([&] { return boardText().ends_with("probe\n"); }));
    }
};

TEST_F(Session, GreetingWithAnyTerminatorIsAccepted) {
    struct Case {
        const char* name;
        std::vector<std::string> packets;
    };
    const Case cases[] = {
        {"CR LF", {"hola servidor pizarra\r\n"}},
        {"LF", {"hola servidor pizarra\n"}},
        {"CR alone", {"hola servidor pizarra\r"}},
        {"split across packets", {"hola serv", "idor pizarra", "\n"}},
        {"CR and LF in two packets", {"hola servidor pizarra\r", "\nfigura\n"}},
    };
    // With one line on the board, its replay tells the client that the greeting was accepted.
    writeFile(board(), "linea\n");
    for (const Case& c : cases) {
        LineClient client(port());
        for (const auto& packet : c.packets) {
            client.send(packet);
            // Gives each packet time to be read by itself. Sent back to back, TCP may join them,
            // and the split cases would no longer test a split.
            std::this_thread::sleep_for(50ms);
        }
        // For "CR alone" no LF ever follows, so the replay must start at the CR without waiting
        // for one.
        EXPECT_EQ(client.readLine(), "linea") << c.name;
    }
    // The LF after a CR belongs to the greeting: no empty figure is stored.
    EXPECT_TRUE(eventually([&] { return boardText() == "linea\nfigura\n"; })) << boardText();
    EXPECT_EQ(countOf(server->out(), cat(consoleLine::greetingRight, "\n")), std::size(cases));
}

TEST_F(Session, WrongGreetingIsPrintedAndTheConnectionClosedWithoutAByte) {
    // A board with content makes a replay to a refused client visible; with an empty one,
    // closedWithoutData could not tell the difference.
    writeFile(board(), "secreto\n");
    const char* greetings[] = {
        "Hola servidor pizarra",  "hola servidor pizarra ", " hola servidor pizarra", "hola  servidor pizarra", "",
        "hola servidor pizarra\t"};
    for (const char* greeting : greetings) {
        LineClient client(port());
        client.send(std::string(greeting) + "\n");
        EXPECT_TRUE(client.closedWithoutData()) << "'" << greeting << "'";
        EXPECT_TRUE(eventually([&] {
            // The leading LF on both sides makes the greeting match a whole line. For the empty
            // greeting the text must end in an empty line and then the verdict; without the
            // prefix, the end of any line before the verdict would match.
            return cat("\n", sessionLines(server->out()))
                .ends_with(cat("\n", greeting, "\n", consoleLine::greetingWrong, "\n"));
        })) << "'"
            << greeting << "'";
    }
    expectServedAgain();
}

TEST_F(Session, StreamEndingBeforeTheGreetingFreesTheWorker) {
    for (int i = 0; i < 3; ++i) {
        LineClient client(port());
        client.shutdownWrite();
        EXPECT_TRUE(client.closedWithoutData());
    }
    const std::string ended = cat(consoleLine::sessionEnded, "\n");
    EXPECT_TRUE(server->waitFor(ended, 3));
    // Equality also rules out a greeting verdict: a stream that ends with no line gives just the
    // line for the ended session.
    EXPECT_EQ(sessionLines(server->out()), cat(ended, ended, ended));
    expectServedAgain();
}

TEST_F(Session, FiguresAreStoredPrintedAndNeverEchoed) {
    LineClient client(port());
    // One packet holds the greeting and four figures, ended by LF, LF, a lone CR and CR LF. The
    // second is empty and still counts, and each is stored with a single LF.
    client.send("hola servidor pizarra\r\ncirculo 1,2\n\nlinea\t3 4\rpunto\r\n");
    ASSERT_TRUE(boardBecomes("circulo 1,2\n\nlinea\t3 4\npunto\n")) << boardText();
    // The console is read once, without waiting, so the figures must be printed by the time the
    // board holds them.
    EXPECT_EQ(sessionLines(server->out()),
              cat("hola servidor pizarra\n", consoleLine::greetingRight, "\n", "circulo 1,2\n\nlinea\t3 4\npunto\n"));
    // Figures are given to clients at a pause in reading, so an echo could come late; the silence
    // has to last, not just be seen once.
    EXPECT_EQ(client.readFor(1200ms), "");
}

TEST_F(Session, LastFigureWithoutTerminatorCountsWhenTheClientCloses) {
    {
        LineClient client = LineClient::greeted(port());
        client.send("sin fin");
        client.shutdownWrite();
        EXPECT_TRUE(client.closedWithoutData());
    }
    // Read without polling: once the client has seen the close, the figure must already be stored,
    // with the LF it lacked. The console line may come after the close, so that one is polled.
    EXPECT_EQ(boardText(), "sin fin\n");
    EXPECT_TRUE(eventually(
        [&] { return sessionLines(server->out()).ends_with(cat("sin fin\n", consoleLine::sessionEnded, "\n")); }));
}

// The board keeps the exact bytes; the console shows what a terminal would
// act on as \xHH, so that no client can drive the operator's terminal.
TEST_F(Session, BytesAreStoredAsReceivedAndShownSafelyOnTheConsole) {
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is "(" and cannot continue it: c3 alone
    // is escaped and "(" is shown as it is. The bytes e2 82 ac are valid UTF-8 and pass unchanged.
    // Of the escape sequence, the 1b byte is escaped and "[2J" stays as text.
    const std::string figure = bytes("nul\0byte \xff\xfe invalid \xc3\x28 utf8 \xe2\x82\xac \x1b[2J");
    LineClient client = LineClient::greeted(port());
    client.send(figure + "\n");
    EXPECT_TRUE(boardBecomes(figure + "\n"));
    EXPECT_TRUE(server->waitFor("nul\\x00byte \\xff\\xfe invalid \\xc3( utf8 \xe2\x82\xac \\x1b[2J\n"))
        << server->out();
}

// A figure from another client is given only at the end of a pause: its
// arrival shows that the read timed out with half a line, and then with a
// CR whose LF had not come, still pending.
TEST_F(Session, HalfALineSurvivesTheReadTimeOut) {
    LineClient client = LineClient::greeted(port());
    LineClient other = LineClient::greeted(port());
    // Both sessions must be past the greeting first. Otherwise "marca 1" could reach the client as
    // part of its replay and would prove nothing about a time-out.
    ASSERT_TRUE(server->waitFor(cat(consoleLine::greetingRight, "\n"), 2));
    client.send("mitad ");
    other.send("marca 1\n");
    ASSERT_EQ(client.readLine(), "marca 1");
    client.send("y mitad\r");
    other.send("marca 2\n");
    ASSERT_EQ(client.readLine(), "marca 2");
    // The first LF completes the CR sent before the time-out. If that CR were forgotten, the LF
    // would store an empty figure.
    client.send("\nsiguiente\n");
    // Leaves out the other client's lines, since the order in which two sessions reach the board
    // is not fixed.
    const auto ownLines = [&] {
        const std::string text = boardText();
        std::string own;
        for (const std::string_view line : splitLines(text))
            if (!line.starts_with("marca")) own += cat(line, "\n");
        return own;
    };
    EXPECT_TRUE(eventually([&] { return ownLines() == "mitad y mitad\nsiguiente\n"; })) << boardText();
    // Two marks and two own lines make 4 line ends; an empty figure from the split CR LF would
    // make 5.
    EXPECT_EQ(countOf(boardText(), "\n"), 4u) << boardText();
}

TEST_F(Session, LineCapEndsTheSessionButNotTheWorker) {
    const std::string atCap(lineaMaxima, 'x');
    {
        LineClient client = LineClient::greeted(port());
        client.send(atCap + "\n");
        // A line of exactly lineaMaxima bytes is accepted: the terminator does not count towards
        // the cap, but adds 1 to the file size.
        EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(board()) == atCap.size() + 1; }));
        client.send(atCap + "y\n");
        EXPECT_TRUE(
            server->waitFor(cat(consoleLine::sessionFailed, "IOError: read: line longer than 1048576 bytes\n")));
        EXPECT_TRUE(client.closedWithoutData(5s));
    }
    // The size is as before, so no part of the longer line was stored, not even the bytes below
    // the cap.
    EXPECT_EQ(std::filesystem::file_size(board()), atCap.size() + 1);
    expectServedAgain();
}

TEST_F(Session, ResetConnectionIsReportedAndTheWorkerServesAgain) {
    for (int i = 0; i < 5; ++i) {
        LineClient client = LineClient::greeted(port());
        client.send("antes\n");
        // The figure must be stored before the reset, because a reset can discard data the server
        // has not read yet.
        EXPECT_TRUE(eventually([&] { return countOf(boardText(), "antes\n") == std::size_t(i + 1); }));
        client.reset();
        // The console output adds up over the rounds, so round i waits for i + 1 messages; waiting
        // for one would be met by the first round's.
        EXPECT_TRUE(server->waitFor(cat(consoleLine::sessionFailed, "IOError: read: Connection reset by peer\n"),
                                    std::size_t(i + 1)));
    }
    expectServedAgain();
}

TEST_F(Session, EndedSessionFreesItsWorkerForTheNextConnection) {
    for (int i = 0; i < 5; ++i) {
        LineClient client = LineClient::greeted(port());
        client.send(cat("f", std::to_string(i), "\n"));
        client.shutdownWrite();
        client.readFor(5s);  // the replay, up to the server's close
        EXPECT_TRUE(client.ended());
    }
    // Each session is over before the next begins, so the order of the figures is certain.
    EXPECT_TRUE(boardBecomes("f0\nf1\nf2\nf3\nf4\n")) << boardText();
    EXPECT_TRUE(server->waitFor(cat(consoleLine::sessionEnded, "\n"), 5));
}

class ForeignBoard : public Session {
    // Holds CR LF, a lone CR, LF, an empty line and a last line with no terminator: five lines in
    // all.
    std::string initialBoard() const override { return "uno\r\ndos\rtres\n\ncuatro"; }
};

TEST_F(ForeignBoard, ReplaySendsEveryLineWithLfAndAppendsKeepTheLastLineWhole) {
    LineClient client = LineClient::greeted(port());
    for (const char* expected : {"uno", "dos", "tres", "", "cuatro"}) EXPECT_EQ(client.readLine(), expected);
    client.send("cinco\n");
    // The old bytes stay as they were. An LF is put after "cuatro" first, or the new figure would
    // join it as "cuatrocinco".
    EXPECT_TRUE(boardBecomes("uno\r\ndos\rtres\n\ncuatro\ncinco\n")) << boardText();
    LineClient later = LineClient::greeted(port());
    for (const char* expected : {"uno", "dos", "tres", "", "cuatro", "cinco"}) EXPECT_EQ(later.readLine(), expected);
    EXPECT_EQ(later.readFor(300ms), "");
}

class BoardEndingInCr : public Session {
    std::string initialBoard() const override { return "uno\r"; }
};

// The LF of an empty figure would make CR LF of a lone CR: the empty line
// would be gone.
TEST_F(BoardEndingInCr, EmptyFigureAfterALoneCrStaysALine) {
    LineClient client = LineClient::greeted(port());
    EXPECT_EQ(client.readLine(), "uno");
    client.send("\nx\n");
    // The first LF turns the lone CR into CR LF, the second is the empty figure. With one LF
    // fewer, a replay would give "uno" and "x".
    ASSERT_TRUE(boardBecomes("uno\r\n\nx\n")) << boardText();
    LineClient later = LineClient::greeted(port());
    for (const char* expected : {"uno", "", "x"}) EXPECT_EQ(later.readLine(), expected);
}

TEST_F(Session, EmptyBoardSendsNothingAndGoesStraightToFigures) {
    LineClient client = LineClient::greeted(port());
    EXPECT_EQ(client.readFor(700ms), "");
    client.send("primera\n");
    EXPECT_TRUE(boardBecomes("primera\n"));
}

TEST_F(Session, BoardFileRemovedWhileRunningIsRecreatedByTheNextFigure) {
    std::filesystem::remove(board());
    LineClient client = LineClient::greeted(port());
    // A replay needs the file and does not create it, so this session fails. Storing a figure does
    // create it, as the second half shows.
    EXPECT_TRUE(client.closedWithoutData());
    EXPECT_TRUE(server->waitFor(
        cat(consoleLine::sessionFailed, "IOError: open ", board().string(), ": No such file or directory\n")));
    writeFile(board(), "");
    LineClient next = LineClient::greeted(port());
    next.send("antes\n");
    ASSERT_TRUE(boardBecomes("antes\n"));  // past the replay
    std::filesystem::remove(board());
    next.send("renace\n");
    EXPECT_TRUE(boardBecomes("renace\n"));
}

}  // namespace

namespace {

// What a replay sends straight from the file is only what the server knows
// to hold no CR: a line another program appends, or a file put in the
// board's place, is still sent with its line ends as LF, whole.
class LearntBoard : public Session {
    std::string initialBoard() const override { return "uno\ndos\n"; }
};

TEST_F(LearntBoard, LinesWrittenByOthersAfterAReplayStillComeWithLf) {
    struct Caso {
        const char* name;
        bool replace;  // a new file in the board's place, or the same file appended to
        const char* written;
        std::vector<std::string> expected;
    };
    const std::vector<Caso> casos = {
        {"appended by another program", false, "tres\r\ncuatro\r", {"uno", "dos", "tres", "cuatro"}},
        {"a shorter file in its place", true, "a\rb\r\n", {"a", "b"}},
    };
    for (const Caso& caso : casos) {
        LineClient first = LineClient::greeted(port());
        const std::string before = boardText();
        // Reading the replay shows that the server has been through the old content before it
        // changes. The LF count is 2 in the first round and 3 in the second, where "cuatro" ends
        // in a lone CR.
        for (std::size_t line = 0; line < static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
             ++line)
            ASSERT_TRUE(first.readLine()) << caso.name;
        if (caso.replace) {
            const auto replacement = board().string() + ".new";
            writeFile(replacement, caso.written);
            // The rename puts a different file under the board's path, while writing to the path
            // would change the content of the same file.
            std::filesystem::rename(replacement, board());
        } else {
            writeFile(board(), before + caso.written);
        }
        LineClient later = LineClient::greeted(port());
        for (const std::string& expected : caso.expected) EXPECT_EQ(later.readLine(), expected) << caso.name;
        EXPECT_EQ(later.readFor(300ms), "") << caso.name;
    }
}

}  // namespace
