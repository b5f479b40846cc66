// pizarra-board: boards moved between files and Redis streams.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ChildProcess.h"
#include "RedisServer.h"
#include "harness.h"

#ifndef PIZARRA_BOARD_BIN
#error "PIZARRA_BOARD_BIN must name the pizarra-board binary"
#endif

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

class BoardTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::program().empty()) GTEST_SKIP() << "redis-server is not installed";
        redis = std::make_unique<RedisServer>();
    }

    // The tool with `arguments`; under script(1), given its path, on a
    // pseudo-terminal whose output is `out`. A `fileSizeLimit` above 0 caps
    // the files it may write.
    ToolRun tool(std::vector<std::string> arguments, const std::string& script = {}, long fileSizeLimit = 0) const {
        arguments.insert(arguments.begin(), PIZARRA_BOARD_BIN);
        if (!script.empty()) {
            std::string line;
            for (const std::string& argument : arguments) line += "'" + argument + "' ";
            arguments = {script, "-qec", line, "/dev/null"};
        }
        ChildOptions options;
        options.workingDirectory = dir.path();
        options.outFile = dir / ".tool-stdout";
        options.errFile = dir / ".tool-stderr";
        options.fileSizeLimit = fileSizeLimit;
        ChildProcess child(arguments, options);
        ToolRun run;
        run.status = child.waitExit(60s).value_or(-1);
        run.out = readFile(options.outFile);
        run.err = readFile(options.errFile);
        return run;
    }

    TempDir dir;
    std::unique_ptr<RedisServer> redis;
};

// Line ends of any kind, a last line without one, empty lines and NUL
// bytes: each line is one figure of the stream, and back.
TEST_F(BoardTool, CopiesAFileToAStreamAndBackFigureByFigure) {
    writeFile(dir / "aula.pz", bytes("uno\r\ndos\rtres\n\n\0nul\0\ncuatro"));
    const std::string figures = bytes("uno\ndos\ntres\n\n\0nul\0\ncuatro\n");
    const ToolRun there = tool({"copy", "aula.pz", redis->url("aula")});
    EXPECT_EQ(there.status, 0) << there.err;
    EXPECT_EQ(there.out, cat("6 figures copied from ", (dir / "aula.pz").string(), " to ", redis->url("aula"), "\n"));
    EXPECT_EQ(redis->figures("aula"), figures);
    const ToolRun back = tool({"copy", redis->url("aula"), (dir / "vuelta.pz").string()});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(readFile(dir / "vuelta.pz"), figures);
}

// A figure another program wrote holding line ends is the lines the
// replay shows for it.
TEST_F(BoardTool, StreamEntriesGoToTheFileAsTheirReplayShowsThem) {
    redis->command({"XADD", "b", "*", "figura", "a\r\nb"});
    redis->command({"XADD", "b", "*", "sin", "figura"});
    redis->command({"XADD", "b", "*", "figura", "c"});
    const ToolRun run = tool({"copy", redis->url("b"), "b.pz"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir / "b.pz"), "a\nb\nc\n");
}

TEST_F(BoardTool, TargetHoldingFiguresIsRefusedUnlessAppendIsAsked) {
    writeFile(dir / "origen.pz", "nueva\n");
    redis->command({"XADD", "destino", "*", "figura", "vieja"});
    writeFile(dir / "destino.pz", "vieja\n");
    for (const std::string& target : {redis->url("destino"), (dir / "destino.pz").string()}) {
        const ToolRun refused = tool({"copy", "origen.pz", target});
        EXPECT_EQ(refused.status, 1) << target;
        EXPECT_NE(refused.err.find("already holds figures; --append"), std::string::npos) << refused.err;
        const ToolRun appended = tool({"copy", "--append", "origen.pz", target});
        EXPECT_EQ(appended.status, 0) << target << appended.err;
    }
    EXPECT_EQ(redis->figures("destino"), "vieja\nnueva\n");
    EXPECT_EQ(readFile(dir / "destino.pz"), "vieja\nnueva\n");
}

// A copy cut short (a torn last line in a file target, cut first) goes on
// where it stopped; a target that is not the start of the source is refused
// and left as it is.
TEST_F(BoardTool, ResumeGoesOnWhereACopyStoppedAndRefusesAnythingElse) {
    const struct {
        const char* name;
        std::string from, to;
        int status;
        std::string after;  // what the target holds afterwards
    } cases[] = {
        {"nothing copied yet", "a\nb\n", "", 0, "a\nb\n"},
        {"whole lines copied", "a\nb\r\nc\rd", "a\nb\n", 0, "a\nb\nc\nd\n"},
        {"a torn last line", "a\nbbbb\nc\n", "a\nbb", 0, "a\nbbbb\nc\n"},
        {"everything copied", "a\nb", "a\nb\n", 0, "a\nb\n"},
        {"a figure that differs", "a\nb\nc\n", "a\nx\n", 1, "a\nx\n"},
        {"more figures than the source", "a\nb\n", "a\nb\nc\n", 1, "a\nb\nc\n"},
        {"a torn line the source does not start", "a\nbbbb\n", "a\nbz", 1, "a\nbz"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "origen.pz", c.from);
        writeFile(dir / "destino.pz", c.to);
        const ToolRun run = tool({"copy", "--resume", "origen.pz", "destino.pz"});
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_EQ(readFile(dir / "destino.pz"), c.after) << c.name;
        if (c.status != 0) {
            EXPECT_NE(run.err.find("is not a copy of"), std::string::npos) << c.name << ": " << run.err;
        }
    }
    writeFile(dir / "origen.pz", "a\nb\nc\n");
    for (const char* figure : {"a", "b"}) redis->command({"XADD", "copia", "*", "figura", figure});
    const ToolRun resumed = tool({"copy", "--resume", "origen.pz", redis->url("copia")});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(redis->figures("copia"), "a\nb\nc\n");
    redis->command({"XADD", "otra", "*", "figura", "b"});
    EXPECT_EQ(tool({"copy", "--resume", "origen.pz", redis->url("otra")}).status, 1);
    EXPECT_EQ(redis->figures("otra"), "b\n");
}

// A copy cut short half way, to a file (killed by the file size limit in
// the middle of a write) and to a stream (Redis out of memory), then
// resumed: the target holds every figure of the source once, in order
// (--append would have copied the first ones twice).
TEST_F(BoardTool, CopyCutShortHalfWayIsResumedWithoutDuplicates) {
    std::string board;
    for (int i = 0; i < 2'000'000; ++i) board += cat("figura ", std::to_string(i), "\n");
    writeFile(dir / "larga.pz", board);
    const std::string file = (dir / "copia.pz").string(), stream = redis->url("copia");
    const ToolRun cutFile = tool({"copy", "larga.pz", file}, {}, static_cast<long>(board.size() / 2) + 3);
    redis->command({"CONFIG", "SET", "maxmemory", "10mb"});
    const ToolRun cutStream = tool({"copy", "larga.pz", stream});
    redis->command({"CONFIG", "SET", "maxmemory", "0"});
    for (const auto& [target, cut] : {std::pair{file, cutFile}, std::pair{stream, cutStream}}) {
        const auto held = [&, &target = target] {
            return target == stream ? redis->figures("copia") : readFile(target);
        };
        EXPECT_NE(cut.status, 0) << target;
        ASSERT_GT(held().size(), 0u) << target << ": " << cut.err;
        ASSERT_LT(held().size(), board.size()) << target;
        const ToolRun resumed = tool({"copy", "--resume", "larga.pz", target});
        EXPECT_EQ(resumed.status, 0) << target << ": " << resumed.err;
        EXPECT_TRUE(held() == board) << target;
    }
}

TEST_F(BoardTool, WrongCommandsAndMissingBoardsAreRefused) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    } cases[] = {
        {{}, 2, "Usage: pizarra-board copy"},
        {{"move", "a", "b"}, 2, "the only command is copy"},
        {{"copy", "a"}, 2, "Usage: pizarra-board copy"},
        {{"copy", "--force", "a", "b"}, 2, "unknown option --force"},
        {{"copy", "--append", "--resume", "a", "b"}, 2, "--append and --resume exclude each other"},
        {{"copy", "falta.pz", "b.pz"}, 1, "IOError: stat falta.pz: No such file or directory"},
        {{"copy", "redis://127.0.0.1:1/0", "b.pz"}, 1, "name the database with ?db=0"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "b.pz"));
}

// On a terminal (here the pseudo-terminal of script(1)) a copy that takes
// more than a second says how far it has come; into a file it says nothing.
TEST_F(BoardTool, LongCopyShowsItsProgressOnATerminal) {
    const std::string script = "/usr/bin/script";
    if (::access(script.c_str(), X_OK) != 0) GTEST_SKIP() << "no script(1) (package bsdutils)";
    std::string board;
    for (int i = 0; i < 1500000; ++i) board += cat("figura ", std::to_string(i), "\n");
    writeFile(dir / "larga.pz", board);
    const ToolRun onTerminal = tool({"copy", "larga.pz", redis->url("larga")}, script);
    EXPECT_EQ(onTerminal.status, 0) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find(" figures, "), std::string::npos) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find(" MB copied"), std::string::npos) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("1500000 figures copied"), std::string::npos) << onTerminal.out;
    const ToolRun intoFile = tool({"copy", redis->url("larga"), "vuelta.pz"});
    EXPECT_EQ(intoFile.status, 0);
    EXPECT_EQ(intoFile.err, "");
    EXPECT_TRUE(readFile(dir / "vuelta.pz") == board);
}

// A board moved to a stream is served as it was: the server's replay of
// the stream is the replay of the file, byte for byte.
TEST_F(BoardTool, MovedBoardReplaysTheSameFromTheStream) {
    std::string board;
    for (int i = 0; i < 200000; ++i) board += cat("figura ", std::to_string(i), i % 7 ? "\n" : "\r\n");
    board += std::string(300000, 'g') + "\n";
    writeFile(dir / "grande.pz", board);
    ASSERT_EQ(tool({"copy", "grande.pz", redis->url("grande")}).status, 0);
    TempDir fileDir, streamDir;
    auto fromFile = Server::listening(fileDir.path(), (dir / "grande.pz").string());
    auto fromStream = Server::listening(streamDir.path(), redis->url("grande"));
    std::string replays[2];
    const Server* servers[] = {fromFile.get(), fromStream.get()};
    for (int i = 0; i < 2; ++i) {
        LineClient client = LineClient::greeted(servers[i]->port());
        for (auto piece = client.readFor(300ms); !piece.empty(); piece = client.readFor(300ms)) replays[i] += piece;
    }
    EXPECT_EQ(countOf(replays[0], "\n"), 200001u);
    EXPECT_TRUE(replays[0] == replays[1]) << replays[0].size() << " and " << replays[1].size() << " bytes";
}

}  // namespace
