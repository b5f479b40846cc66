// Splitting a stream into lines: terminators, splits, time-outs, the end of
// the stream and the line cap.
#include <gtest/gtest.h>

#include <variant>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/IOError.h"
#include "common/LineReader.h"
#include "common/LineWriter.h"
#include "harness.h"

namespace {

// One step of a script run against a reader: bytes the peer sends, the
// peer closing, a write to the peer failing, or what the next readLine must
// give.
struct Send {
    std::string bytes;
};
struct Close {};
struct Broken {};
// What the next readLine must return; the text is compared only when the result is a line, so
// wouldBlock and end leave it empty.
struct Expect {
    LineReader::Result result;
    std::string line = {};
};
using Step = std::variant<Send, Close, Broken, Expect>;

Expect line(std::string text) { return {LineReader::Result::line, std::move(text)}; }
const Expect wouldBlock{LineReader::Result::wouldBlock};
const Expect end{LineReader::Result::end};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// A connected pair of local sockets: what is written to one end is read from the other. It owns
// both descriptors, while readers and writers are handed bare numbers from get(), so it must
// outlive their use.
class Pair {
public:
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        reader = Fd(fds[0]);
        writer = Fd(fds[1]);
    }
    Fd reader, writer;
};

// Plays a script's steps in order against a new pair and a new reader, so nothing carries over
// between scripts. A failed ASSERT leaves only this function; the caller goes on to its next
// script.
void run(const Script& script, std::size_t maxLine = LineReader::unlimited, std::size_t chunk = 4096) {
    Pair pair;
    LineReader reader(pair.reader.get(), maxLine, chunk);
    // Both ends run on one thread, so a blocking read with no data would hang the test; this way
    // it comes back as wouldBlock.
    reader.setNonBlocking(true);
    std::size_t index = 0;
    for (const Step& step : script.steps) {
        ++index;
        if (const auto* send = std::get_if<Send>(&step)) {
            ASSERT_TRUE(sendAll(pair.writer.get(), send->bytes));
        } else if (std::holds_alternative<Close>(step)) {
            // Bytes sent before the close can still be read, so the lines expected after this step
            // come first and the end after them.
            pair.writer.reset();
        } else if (std::holds_alternative<Broken>(step)) {
            // Changes how the end of the stream is taken: text without a terminator is then
            // dropped instead of returned as a last line, while whole lines already sent still
            // come out.
            reader.connectionBroken();
        } else {
            const auto& expect = std::get<Expect>(step);
            std::string got = "unchanged";
            const auto result = reader.readLine(got);
            ASSERT_EQ(static_cast<int>(result), static_cast<int>(expect.result)) << script.name << ", step " << index;
            if (result == LineReader::Result::line) {
                EXPECT_EQ(got, expect.line) << script.name << ", step " << index;
            }
        }
    }
}

// A line ended by CR is returned at once, without waiting to see whether LF follows, so the reader
// has to remember the CR and swallow an LF that comes next, even after a wouldBlock. In "mixed",
// CR LF ends a, CR ends b, LF ends c, the next CR ends d, and the last CR LF ends an empty line.
TEST(LineReader, TerminatorsSplitsAndTimeOuts) {
    const Script scripts[] = {
        {"LF", {Send{"a\nb\n"}, line("a"), line("b"), wouldBlock}},
        {"CR LF", {Send{"a\r\nb\r\n"}, line("a"), line("b"), wouldBlock}},
        {"CR alone", {Send{"a\rb\r"}, line("a"), line("b"), wouldBlock}},
        {"mixed", {Send{"a\r\nb\rc\nd\r\r\n"}, line("a"), line("b"), line("c"), line("d"), line(""), wouldBlock}},
        {"empty lines", {Send{"\n\r\n\r\n"}, line(""), line(""), line(""), wouldBlock}},
        {"LF CR is two terminators", {Send{"a\n\rb\n"}, line("a"), line(""), line("b")}},
        {"CR returned before its LF arrives", {Send{"a\r"}, line("a"), Send{"\nb\n"}, line("b")}},
        {"CR LF split by a time-out",
         {Send{"a\r"}, line("a"), wouldBlock, Send{"\n"}, wouldBlock, Send{"b\n"}, line("b")}},
        {"CR then a non-LF byte", {Send{"a\r"}, line("a"), Send{"b\n"}, line("b")}},
        {"half a line kept over time-outs", {Send{"ab"}, wouldBlock, Send{"c"}, wouldBlock, Send{"d\n"}, line("abcd")}},
        {"several lines in one read", {Send{std::string("x\ny\nz\n")}, line("x"), line("y"), line("z")}},
        {"last line without terminator", {Send{"last"}, Close{}, line("last"), end, end}},
        {"end after LF gives no empty line", {Send{"x\n"}, Close{}, line("x"), end}},
        {"end after CR gives no empty line", {Send{"x\r"}, Close{}, line("x"), end}},
        {"end at once", {Close{}, end, end}},
        {"broken: text without terminator is cut", {Send{"whole\ncut"}, Broken{}, Close{}, line("whole"), end}},
        {"broken after the tail was seen", {Send{"cut"}, wouldBlock, Broken{}, Close{}, end}},
        {"broken: whole lines still count", {Send{"a\rb\r\n"}, Broken{}, Close{}, line("a"), line("b"), end}},
        {"NUL and high bytes are text", {Send{std::string("a\0\xff\n", 4)}, line(std::string("a\0\xff", 3))}},
    };
    for (const auto& script : scripts) run(script);
}

TEST(LineReader, LinesLongerThanTheReadChunk) {
    // Both copies, 20,002 bytes with the CR LF, are sent before the first read, so they have to
    // fit in the socket's buffer. Chunks of 16 bytes mean each line is gathered over hundreds of
    // reads.
    const std::string longLine(10000, 'q');
    run({"grows", {Send{longLine + "\r\n" + longLine}, line(longLine), Close{}, line(longLine), end}},
        LineReader::unlimited, 16);
}

// The cap counts the text without its terminator: with a cap of 4, "abcd" passes both before an LF
// and at the end of the stream.
TEST(LineReader, LineCapAllowsExactlyTheCap) {
    run({"at the cap", {Send{"abcd\nabcd"}, line("abcd"), Close{}, line("abcd"), end}}, 4, 2);
}

TEST(LineReader, LineOverTheCapRaises) {
    // Too long with a terminator, too long without one, and too long after a line that fits.
    for (const std::string input : {"abcde\n", "abcde", "ab\nabcdefghij"}) {
        Pair pair;
        LineReader reader(pair.reader.get(), 4, 2);
        reader.setNonBlocking(true);
        ASSERT_TRUE(sendAll(pair.writer.get(), input));
        std::string got;
        // The line within the cap must still be returned first; the error belongs to the one after
        // it.
        if (input.starts_with("ab\n")) {
            ASSERT_EQ(reader.readLine(got), LineReader::Result::line);
        }
        // Raised while the terminator has yet to arrive: memory stays bounded.
        EXPECT_THROW(
            {
                try {
                    reader.readLine(got);
                } catch (const IOError& error) {
                    EXPECT_STREQ(error.what(), "IOError: read: line longer than 4 bytes");
                    // Thrown again so that EXPECT_THROW sees it, once the text has been checked.
                    throw;
                }
            },
            IOError)
            << input;
    }
}

TEST(LineReader, ReadFailureIsAnIOError) {
    // No open file has descriptor -1, so the read fails with EBADF, whose system text ends the
    // message.
    LineReader reader(-1, LineReader::unlimited);
    std::string got;
    try {
        reader.readLine(got);
        FAIL() << "no error";
    } catch (const IOError& error) {
        EXPECT_STREQ(error.what(), "IOError: read: Bad file descriptor");
    }
}

TEST(LineWriter, WritesLinesOnFlushAndSwallowsFailures) {
    Pair pair;
    LineWriter writer(pair.writer.get());
    writer.writeLine("uno");
    writer.writeLine("");
    std::string got = "unchanged";
    LineReader reader(pair.reader.get(), LineReader::unlimited);
    reader.setNonBlocking(true);
    // Nothing has reached the socket yet: writeLine only gathers lines, and flush sends them.
    EXPECT_EQ(reader.readLine(got), LineReader::Result::wouldBlock);
    writer.flush();
    ASSERT_EQ(reader.readLine(got), LineReader::Result::line);
    EXPECT_EQ(got, "uno");
    ASSERT_EQ(reader.readLine(got), LineReader::Result::line);
    EXPECT_EQ(got, "");
    // Closes the receiving end, so the next flush writes to a peer that is gone. The reader above
    // still holds the old descriptor number and must not be used after this.
    pair.reader.reset();
    writer.writeLine("to nobody");
    writer.flush();  // no SIGPIPE, no exception
    // The failure is kept in the writer, and a caller learns of it only by asking.
    EXPECT_TRUE(writer.failed());
}

}  // namespace
