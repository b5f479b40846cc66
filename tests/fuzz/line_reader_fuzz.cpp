// libFuzzer target for LineReader and LineEnds: feeds the input in
// fuzzer-chosen pieces through a non-blocking socketpair and checks every
// line, time-out, error and end against a plain split of the whole input;
// then rewrites the line ends of the same pieces and checks the result
// against the same split, each line ended by LF.
//
// Input layout:
//   byte 0      maxLine: 0..64 when below 0xC0, unlimited otherwise
//   byte 1      the reader's chunk: 1..32 from the low bits; bit 7 set reads
//               the way a session does, with non-blocking recv(); bit 6 set
//               takes, after each line, the lines already buffered, the way
//               a session gathers a batch
//   byte 2      n, the number of piece sizes: 0..8
//   n bytes     piece sizes, used in turn over and over (n == 0: one piece)
//   the rest    the stream, at most maxStream bytes
// Header bytes past the end of the input read as zero, so every input is a
// case.
#include "common/LineEnds.h"
#include "common/LineReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/IOError.h"

namespace {

constexpr std::size_t maxStream = 4096;
constexpr std::size_t maxPieceSizes = 8;
// A position no prefix of the stream reaches: the stream has ended.
constexpr std::size_t atEnd = std::numeric_limits<std::size_t>::max();

struct Case {
    std::size_t maxLine = LineReader::unlimited;
    std::size_t chunk = 1;
    bool sessionReads = false;
    bool batches = false;
    std::vector<std::size_t> pieceSizes;
    std::string_view stream;
};

Case parseCase(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const auto next = [&]() -> std::size_t { return at < size ? data[at++] : 0; };
    Case parsed;
    const std::size_t maxLine = next();
    parsed.maxLine = maxLine < 0xC0 ? maxLine % 65 : LineReader::unlimited;
    const std::size_t chunk = next();
    parsed.chunk = 1 + chunk % 32;
    parsed.sessionReads = (chunk & 0x80) != 0;
    parsed.batches = (chunk & 0x40) != 0;
    for (std::size_t sizes = next() % (maxPieceSizes + 1); sizes > 0; --sizes) parsed.pieceSizes.push_back(next());
    const auto* stream = reinterpret_cast<const char*>(data + at);
    parsed.stream = std::string_view(stream, std::min(size - at, maxStream));
    return parsed;
}

// The pieces the stream is written in. Sizes of zero are kept: they make the
// reader time out twice in a row.
std::vector<std::string_view> splitIntoPieces(const Case& c) {
    std::size_t cycle = 0;
    for (const std::size_t s : c.pieceSizes) cycle += s;
    if (cycle == 0) return {c.stream};
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0, i = 0; at < c.stream.size(); ++i) {
        const std::string_view piece = c.stream.substr(at, c.pieceSizes[i % c.pieceSizes.size()]);
        pieces.push_back(piece);
        at += piece.size();
    }
    return pieces;
}

struct ExpectedLine {
    std::string text;
    std::size_t dueAt;  // stream bytes written before the reader must deliver it
};

struct Expected {
    std::vector<ExpectedLine> lines;
    std::optional<std::size_t> errorAt;  // bytes written when the cap is exceeded
};

bool isTerminator(char c) { return c == '\n' || c == '\r'; }

Expected referenceSplit(std::string_view stream, std::size_t maxLine) {
    Expected expected;
    std::size_t start = 0;
    while (start < stream.size()) {
        std::size_t stop = start;
        while (stop < stream.size() && !isTerminator(stream[stop])) ++stop;
        if (stop - start > maxLine) {
            expected.errorAt = start + maxLine + 1;
            return expected;
        }
        const bool terminated = stop < stream.size();
        expected.lines.push_back({std::string(stream.substr(start, stop - start)), terminated ? stop + 1 : atEnd});
        start = stop + 1;
        if (terminated && stream[stop] == '\r' && start < stream.size() && stream[start] == '\n') ++start;
    }
    return expected;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out.push_back(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out.append(escaped);
        }
    }
    return out;
}

// Runs one case and records what the reader did, failing on the first
// departure from the expected lines.
class Checker {
public:
    Checker(const Case& c, Expected expected) : testCase(c), reference(std::move(expected)) {}

    void run() {
        openPair();
        LineReader reader(readEnd.get(), testCase.maxLine, testCase.chunk);
        if (testCase.sessionReads) reader.setNonBlocking(true);
        std::size_t written = 0;
        for (const std::string_view piece : splitIntoPieces(testCase)) {
            writePiece(piece);
            written += piece.size();
            if (readUntilStop(reader, written) == Stop::refused) return;
        }
        writeEnd.reset();
        if (readUntilStop(reader, atEnd) == Stop::refused) return;
        readUntilStop(reader, atEnd);  // an ended stream stays ended
    }

private:
    enum class Stop { waiting, ended, refused };

    void openPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair failed");
        readEnd = Fd(fds[0]);
        writeEnd = Fd(fds[1]);
        const int flags = ::fcntl(readEnd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail("O_NONBLOCK failed");
    }

    // Whether the reading end shows something within a second: the end.
    bool endShown() const {
        pollfd ready{readEnd.get(), POLLIN, 0};
        return ::poll(&ready, 1, 1000) > 0;
    }

    // Pieces are far smaller than the socket's buffer, and the reader has
    // drained everything before: one write takes it all.
    void writePiece(std::string_view piece) {
        if (piece.empty()) return;
        const ssize_t n = ::write(writeEnd.get(), piece.data(), piece.size());
        if (n != static_cast<ssize_t>(piece.size())) fail("short write");
    }

    // Reads until the reader waits for more, ends or refuses a line, with
    // `written` bytes of the stream sent so far.
    Stop readUntilStop(LineReader& reader, std::size_t written) {
        for (int waits = 0;;) {
            std::string line;
            LineReader::Result result;
            try {
                result = reader.readLine(line);
            } catch (const IOError& error) {
                checkError(reader, error, written);
                return Stop::refused;
            }
            switch (result) {
            case LineReader::Result::line:
                checkLine(line, written);
                if (testCase.batches && takeBuffered(reader, written) == Stop::refused) return Stop::refused;
                break;
            case LineReader::Result::wouldBlock:
                // A reader that sees no end right after the close is given
                // a second for the socket to show it: what is checked is the
                // lines and their end, not how soon the kernel shows it.
                if (written == atEnd && waits++ < 100 && endShown()) continue;
                if (written == atEnd) fail("timeout after the stream ended");
                checkAllDelivered(written, "timeout");
                return Stop::waiting;
            case LineReader::Result::end:
                if (written != atEnd) fail("end before the stream ended");
                checkAllDelivered(written, "end");
                return Stop::ended;
            }
        }
    }

    // The lines the reader holds already, without reading: none may be one
    // whose terminator has not been sent.
    Stop takeBuffered(LineReader& reader, std::size_t written) {
        for (;;) {
            std::string line;
            try {
                switch (reader.readBufferedLine(line)) {
                case LineReader::Result::line:
                    checkLine(line, written);
                    continue;
                case LineReader::Result::wouldBlock:
                    return Stop::waiting;
                case LineReader::Result::end:
                    if (written != atEnd) fail("a buffered end before the stream ended");
                    return Stop::ended;
                }
            } catch (const IOError& error) {
                checkError(reader, error, written);
                return Stop::refused;
            }
        }
    }

    void checkLine(const std::string& line, std::size_t written) {
        delivered.push_back(line);
        const std::size_t index = delivered.size() - 1;
        if (index >= reference.lines.size()) fail("a line too many");
        const ExpectedLine& expected = reference.lines[index];
        if (line != expected.text) fail("wrong line");
        if (expected.dueAt > written) fail("a line before its terminator was sent, or an extra line");
    }

    void checkAllDelivered(std::size_t written, const char* result) {
        if (reference.errorAt && *reference.errorAt <= written) failWith(result, "instead of the line-length error");
        if (delivered.size() < linesDueBy(written)) failWith(result, "with lines still due");
    }

    void checkError(LineReader& reader, const IOError& error, std::size_t written) {
        if (!reference.errorAt || *reference.errorAt > written) failWith("an early or unexpected error:", error.what());
        if (delivered.size() != reference.lines.size()) fail("line-length error with lines still due");
        const std::string message = "IOError: read: line longer than " + std::to_string(testCase.maxLine) + " bytes";
        if (error.what() != message) failWith("wrong message:", error.what());
        // Once it has refused a line the reader must not go on with the stream.
        std::string line;
        try {
            if (reader.readLine(line) == LineReader::Result::line) fail("a line after the error");
        } catch (const IOError&) {}
    }

    std::size_t linesDueBy(std::size_t written) const {
        std::size_t due = 0;
        while (due < reference.lines.size() && reference.lines[due].dueAt <= written) ++due;
        return due;
    }

    [[noreturn]] void failWith(const char* what, const char* detail) {
        fail((std::string(what) + " " + detail).c_str());
    }

    [[noreturn]] void fail(const char* what) {
        std::fprintf(stderr, "LineReader mismatch: %s\n", what);
        printCase();
        printExpected();
        std::fprintf(stderr, "delivered:\n");
        for (const std::string& line : delivered) std::fprintf(stderr, "  [%s]\n", printable(line).c_str());
        std::abort();
    }

    void printCase() const {
        const std::string maxLine =
            testCase.maxLine == LineReader::unlimited ? "unlimited" : std::to_string(testCase.maxLine);
        std::fprintf(stderr, "maxLine %s, chunk %zu, pieces:", maxLine.c_str(), testCase.chunk);
        for (const std::string_view piece : splitIntoPieces(testCase))
            std::fprintf(stderr, " [%s]", printable(piece).c_str());
        std::fprintf(stderr, "\n");
    }

    void printExpected() const {
        std::fprintf(stderr, "expected:\n");
        for (const ExpectedLine& line : reference.lines) {
            const std::string due =
                line.dueAt == atEnd ? "the stream ends" : std::to_string(line.dueAt) + " bytes are sent";
            std::fprintf(stderr, "  [%s] once %s\n", printable(line.text).c_str(), due.c_str());
        }
        if (reference.errorAt)
            std::fprintf(stderr, "  then the line-length error once %zu bytes are sent\n", *reference.errorAt);
    }

    const Case& testCase;
    const Expected reference;
    std::vector<std::string> delivered;
    Fd readEnd;
    Fd writeEnd;
};

// The replay's rewriting of line ends, over the same pieces, sends each
// line of the plain split followed by LF.
void checkLineEnds(const Case& c) {
    std::string expected;
    for (const ExpectedLine& line : referenceSplit(c.stream, LineReader::unlimited).lines)
        expected.append(line.text).push_back('\n');
    LineEnds ends;
    std::string sent;
    for (const std::string_view piece : splitIntoPieces(c)) {
        std::string copy(piece);
        sent.append(copy.data(), ends.normalize(copy.data(), copy.size()));
    }
    if (ends.unterminated()) sent.push_back('\n');
    if (sent != expected) {
        std::fprintf(stderr, "LineEnds mismatch:\n  sent     [%s]\n  expected [%s]\n", printable(sent).c_str(),
                     printable(expected).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case parsed = parseCase(data, size);
    Checker(parsed, referenceSplit(parsed.stream, parsed.maxLine)).run();
    checkLineEnds(parsed);
    return 0;
}
