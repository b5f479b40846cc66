// pizarra-board: boards moved between files and Redis streams, and the
// removals of a board listed and taken back.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ChildProcess.h"
#include "Eventually.h"
#include "Figuras.h"
#include "RedisServer.h"
#include "harness.h"

namespace tools {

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
        {{"move", "a", "b"}, 2, "the commands are copy, compact, render, removals and restore"},
        {{"copy", "a"}, 2, "Usage: pizarra-board copy"},
        {{"copy", "--force", "a", "b"}, 2, "unknown option --force"},
        {{"copy", "--append", "--resume", "a", "b"}, 2, "--append and --resume exclude each other"},
        {{"copy", "falta.pz", "b.pz"}, 1, "IOError: stat falta.pz: No such file or directory"},
        {{"copy", "redis://127.0.0.1:1/0", "b.pz"}, 1, "name the database with ?db=0"},
        {{"removals"}, 2, "Usage: pizarra-board removals BOARD"},
        {{"removals", "falta.pz"}, 1, "IOError: stat falta.pz: No such file or directory"},
        {{"restore", "falta.pz"}, 2, "Usage: pizarra-board restore BOARD LINE"},
        {{"restore", "falta.pz", "0"}, 2, "Usage: pizarra-board restore BOARD LINE"},
        {{"restore", "falta.pz", "x"}, 2, "Usage: pizarra-board restore BOARD LINE"},
        {{"restore", "falta.pz", "2"}, 1, "IOError: stat falta.pz: No such file or directory"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "b.pz"));
}

// A board, a file or a stream, whose removals are listed and taken back one
// by one: each step what it says and what the board holds after it.
TEST_F(BoardTool, ListsTheRemovalsOfABoardAndTakesThemBack) {
    const std::string erase =
        "borrar " + textoDeHuella(huella("punto 7 7")) + " " + textoDeHuella(huella("circulo 10 10 5")) + " n=k3f9qa.2";
    const std::vector<std::string> board = {
        "circulo 10 10 5", "punto 7 7",  "linea 0 0 20 20 n=k3f9qa.1", erase, "texto 3 20 hola", "borrar todo",
        "punto 1 1",       "borrar todo"};
    const std::string clear = "reponer " + textoDeHuella(huella("borrar todo"));
    const std::string unerase = "reponer " + textoDeHuella(huella(erase));
    struct Step {
        std::vector<std::string> arguments;  // after the command, the board's name first
        int status;
        std::string out;  // all of it, the board's name as {board}
        const char* err;  // part of it
        bool appends;     // the `reponer` line it says, to the board
    };
    const std::string head = "LINE  TAKEN  BACK  PAGE      REMOVAL\n";
    const Step steps[] = {
        {{"removals"},
         0,
         head + "4     2      no    k3f9qa.2  borrar 6a1c22441155a371 c60cd556859ebc59\n"
                "6     2      no    -         borrar todo\n"
                "8     1      no    -         borrar todo\n",
         "",
         false},
        {{"restore", "3"}, 1, "", "line 3 is no removal; nothing appended", false},
        {{"restore", "9"}, 1, "", "the board has 8 lines, no line 9; nothing appended", false},
        {{"restore", "6"},
         1,
         "",
         "line 8 holds the same removal, later: a reponer takes it back first; restore line 8 before this one",
         false},
        {{"restore", "8"},
         0,
         clear + " appended to {board}: the removal on line 8 taken back, 1 lines on the board again\n",
         "",
         true},
        {{"restore", "8"}, 1, "", "the removal on line 8 was taken back already; nothing appended", false},
        {{"restore", "6"},
         0,
         clear + " appended to {board}: the removal on line 6 taken back, 2 lines on the board again\n",
         "",
         true},
        {{"restore", "4"},
         0,
         unerase + " appended to {board}: the removal on line 4 taken back, 2 lines on the board again\n",
         "",
         true},
        {{"removals"},
         0,
         head + "4     0      yes   k3f9qa.2  borrar 6a1c22441155a371 c60cd556859ebc59\n"
                "6     0      yes   -         borrar todo\n"
                "8     0      yes   -         borrar todo\n",
         "",
         false},
    };
    std::string lines;
    for (const std::string& line : board) lines += line + "\n";
    writeFile(dir / "aula.pz", lines);
    for (const std::string& figure : board) redis->command({"XADD", "aula", "*", "figura", figure});
    const std::string file = (dir / "aula.pz").string(), stream = redis->url("aula");
    for (const std::string& name : {file, stream}) {
        const auto held = [&] { return name == stream ? redis->figures("aula") : readFile(file); };
        for (const Step& step : steps) {
            std::vector<std::string> arguments = {step.arguments[0], name};
            arguments.insert(arguments.end(), step.arguments.begin() + 1, step.arguments.end());
            const std::string before = held();
            const ToolRun run = tool(arguments);
            std::string out = step.out;
            for (std::size_t at = out.find("{board}"); at != std::string::npos; at = out.find("{board}"))
                out.replace(at, 7, name);
            const std::string what = name + " " + cat(arguments[0], " ", arguments.back());
            EXPECT_EQ(run.status, step.status) << what << ": " << run.err;
            EXPECT_EQ(run.out, out) << what;
            EXPECT_NE(run.err.find(step.err), std::string::npos) << what << ": " << run.err;
            const std::string after = held();
            if (step.appends) {
                EXPECT_EQ(after, before + run.out.substr(0, run.out.find(" appended")) + "\n") << what;
            } else {
                EXPECT_EQ(after, before) << what << ": nothing appended";
            }
        }
        EXPECT_EQ(countOf(held(), "\nreponer "), 3u) << name;
    }
    const ToolRun compacted = tool({"compact", file, "compacta.pz"});
    EXPECT_EQ(compacted.status, 0) << compacted.err;
    EXPECT_NE(compacted.out.find("5 lines kept, 0 removed, 3 removals left out, 3 restorations left out, "),
              std::string::npos)
        << compacted.out;
    EXPECT_EQ(readFile(dir / "compacta.pz"),
              "circulo 10 10 5\npunto 7 7\nlinea 0 0 20 20 n=k3f9qa.1\ntexto 3 20 hola\npunto 1 1\n");
}

// The commands of "After vandalism" in docs/web.md, on a board a server is
// serving: the clear a raw client sent is taken back, and the server's
// replay holds the taking back after it.
TEST_F(BoardTool, AfterVandalismTheClearIsTakenBackOnTheServersBoard) {
    writeFile(dir / "1025.pz",
              "circulo 10 10 5\npunto 7 7\nlinea 0 0 20 20 n=k3f9qa.1\nborrar 6a1c22441155a371 n=k3f9qa.3\n"
              "texto 3 20 hola\n");
    const std::string board = (dir / "1025.pz").string();
    TempDir serverDir;
    const auto server = Server::listening(serverDir.path(), board);
    LineClient vandal = LineClient::greeted(server->port());
    vandal.send("borrar todo\n");
    ASSERT_TRUE(eventually([&] { return readFile(dir / "1025.pz").ends_with("borrar todo\n"); }))
        << "the server stores the clear";

    const ToolRun listed = tool({"removals", board});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "LINE  TAKEN  BACK  PAGE      REMOVAL\n"
              "4     1      no    k3f9qa.3  borrar 6a1c22441155a371\n"
              "6     3      no    -         borrar todo\n");
    const ToolRun restored = tool({"restore", board, "6"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "reponer bca6e2cc551f2da3 appended to " + board +
                                ": the removal on line 6 taken back, 3 lines on the board again\n");
    LineClient later = LineClient::greeted(server->port());
    std::string replay;
    for (auto piece = later.readFor(300ms); !piece.empty(); piece = later.readFor(300ms)) replay += piece;
    EXPECT_TRUE(replay.ends_with("texto 3 20 hola\nborrar todo\nreponer bca6e2cc551f2da3\n")) << replay;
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

}  // namespace tools
