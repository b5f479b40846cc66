// The replay's line ends, piece by piece, against the line reader's split.
#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "common/LineEnds.h"
#include "common/LineReader.h"
#include "harness.h"

namespace {

// What a line-by-line replay sends: every line the reader finds, with LF.
std::string lineByLine(const std::string& board) {
    TempDir dir;
    writeFile(dir / "b", board);
    const Fd file(::open((dir / "b").c_str(), O_RDONLY));
    // Chunks of 7 bytes make lines and CR LF pairs straddle reads on this side too.
    LineReader reader(file.get(), LineReader::unlimited, 7);
    std::string sent, line;
    while (reader.readLine(line) == LineReader::Result::line) sent.append(line).push_back('\n');
    return sent;
}

// Feeds the board to a single LineEnds in pieces whose sizes repeat in a cycle. One object has to
// see them all, because a CR LF can be cut in two: with size 1 its halves come in separate calls
// and must still give one LF.
std::string inPieces(std::string board, const std::vector<std::size_t>& sizes) {
    LineEnds ends;
    std::string sent;
    std::size_t at = 0;
    for (std::size_t i = 0; at < board.size(); ++i) {
        const std::size_t size = std::min(sizes[i % sizes.size()], board.size() - at);
        // The piece is rewritten in place and the result is the length to send, hence the board
        // taken by value.
        sent.append(board.data() + at, ends.normalize(board.data() + at, size));
        at += size;
    }
    // The reader also returns a last line that lacks a terminator, and the other side ends it with
    // LF.
    if (ends.unterminated()) sent.push_back('\n');
    return sent;
}

TEST(LineEnds, MatchesTheLineReaderWhateverThePieces) {
    const std::vector<std::string> boards = {
        "",
        "\n",
        "\r",
        "\r\n",
        "uno",
        "uno\r",
        "uno\r\ndos\rtres\n\ncuatro",
        "\r\r\n\n\r",
        "a\rb\r\nc\n\r\nd",
        std::string(200'000, 'x') + "\r" + std::string(70'000, 'y'),
    };
    // With {1, 65536, 5} the longest board is cut after bytes 1, 65537 and 65542, and then the
    // cycle starts again.
    const std::vector<std::vector<std::size_t>> pieces = {{1}, {2}, {3, 1}, {7}, {65536}, {1, 65536, 5}};
    for (const std::string& board : boards)
        for (const auto& sizes : pieces)
            EXPECT_EQ(inPieces(board, sizes), lineByLine(board))
                << "board of " << board.size() << " bytes, first piece " << sizes[0];
}

TEST(LineEnds, MatchesTheLineReaderOnRandomBoards) {
    // The fixed seed gives the same boards on every run, so a round number identifies a failure.
    std::mt19937 random(12345);
    const char alphabet[] = {'a', 'b', '\r', '\n', ' ', '\0'};
    for (int round = 0; round < 300; ++round) {
        std::string board(random() % 200, ' ');
        for (char& c : board) c = alphabet[random() % sizeof alphabet];
        // Sizes start at 1, since pieces of 0 bytes would never move inPieces forward.
        const std::vector<std::size_t> sizes = {1 + random() % 9, 1 + random() % 40};
        ASSERT_EQ(inPieces(board, sizes), lineByLine(board)) << "round " << round;
    }
}

}  // namespace
