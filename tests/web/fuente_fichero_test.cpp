// The bridge's source for a board kept in a file, on a real file in a
// temporary folder: the whole board and then every line appended reach an
// Oyente as whole lines ending in LF; a board cut below what was passed,
// changed in it or replaced is a new era; a board not there yet is waited
// for; once stopped, nothing more comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "FuenteFichero.h"
#include "Tablero.h"
#include "common/IOError.h"
#include "harness.h"

namespace web {

namespace {

namespace fs = std::filesystem;

// The most a line is passed with before its cut.
constexpr std::size_t bloque = Tablero::lineaMaxima + std::size_t{64} * 1024;

// What an Oyente is told, in order; lines passed one after another are one
// entry of the log.
class Recorder : public Oyente {
public:
    void lineas(std::string_view whole) override {
        if (whole.empty() || whole.back() != '\n') brokenLine = true;
        board.append(whole);
        ++calls;
        if (log.empty() || !log.back().starts_with('+')) log.emplace_back("+");
        log.back().append(whole);
    }
    void nuevaEra(std::string_view why) override {
        board.clear();
        ++eras;
        log.emplace_back("era");
        EXPECT_FALSE(why.empty());
    }
    void alDia() override {
        ++upToDate;
        log.emplace_back("al dia");
    }

    std::string board;             // every line since the last era
    std::vector<std::string> log;  // "+" and lines, "era", "al dia"
    int calls = 0;
    int eras = 0;
    int upToDate = 0;
    bool brokenLine = false;  // a call that did not end at a line end
};

void append(const fs::path& file, std::string_view bytes) {
    const Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << file;
    ASSERT_TRUE(writeAll(fd.get(), bytes));
}

void writeAt(const fs::path& file, off_t at, std::string_view bytes) {
    const Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << file;
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

void cutTo(const fs::path& file, off_t size) { ASSERT_EQ(::truncate(file.c_str(), size), 0) << file; }

// Written beside it and renamed over it, as a compaction or a restore does.
void replace(const fs::path& file, std::string_view contents) {
    const fs::path beside = file.string() + ".nuevo";
    writeFile(beside, contents);
    fs::rename(beside, file);
}

// The event loop is run by the test's own thread, a step at a time, while it
// waits for a state.
class FileSource : public ::testing::Test {
protected:
    std::unique_ptr<FuenteFichero> follow(Recorder& recorder) {
        auto source = std::make_unique<FuenteFichero>(io, board);
        source->empezar(recorder);
        return source;
    }
    // Runs the event loop until `condition` holds.
    template <typename Condition>
    bool comes(Condition condition, Millis limit = 10s) {
        return eventually(
            [&] {
                io.poll();
                return condition();
            },
            limit);
    }
    // Runs the event loop until the source has looked at the file once:
    // whatever was done to it before is seen.
    bool looked(Millis limit = 10s) {
        std::size_t handlers = 0;
        return eventually(
            [&] {
                handlers += io.poll();
                return handlers > 0;
            },
            limit);
    }

    TempDir dir{"pizarra-fuente-"};
    fs::path board = dir / "pizarra.txt";
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
};

using Log = std::vector<std::string>;

TEST_F(FileSource, TheWholeBoardThenUpToDateThenEachWholeLineAppended) {
    // Some megabytes, so that they come in a few calls, with every line end
    // and a line still being written at the end.
    std::string written, passed;
    for (int i = 0; written.size() < 5 * Tablero::lineaMaxima; ++i) {
        const std::string figure = "linea 0 0 " + std::to_string(i) + " 1";
        const char* const ends[] = {"\n", "\r\n", "\r"};
        written += figure + ends[i % 3];
        passed += figure + "\n";
    }
    written += "punto 1 1\npunto";
    passed += "punto 1 1\n";
    writeFile(board, written);
    Recorder recorder;
    const auto source = follow(recorder);
    EXPECT_EQ(source->nombre(), board.string());
    EXPECT_TRUE(sameBytes(recorder.board, passed));
    ASSERT_EQ(recorder.log.size(), 2u) << "the board's lines, then up to date";
    EXPECT_EQ(recorder.log.back(), "al dia");
    EXPECT_GE(recorder.calls, 4) << "a board of megabytes in pieces";
    EXPECT_LE(recorder.calls, 6);

    append(board, " 2 2\n");
    ASSERT_TRUE(comes([&] { return recorder.board.size() > passed.size(); }));
    EXPECT_TRUE(sameBytes(recorder.board, passed + "punto 2 2\n"));
    EXPECT_EQ(recorder.upToDate, 1);
    EXPECT_EQ(recorder.eras, 0);
    EXPECT_FALSE(recorder.brokenLine);
}

// Each write, then what the Oyente holds once the source has looked.
TEST_F(FileSource, AppendsArePassedAsWholeLinesEndingInLf) {
    struct Paso {
        std::string written;
        std::string board;  // all passed so far
    };
    struct Case {
        const char* name;
        std::vector<Paso> pasos;
    };
    const Case cases[] = {
        {"LF", {{"punto 1 1\n", "punto 1 1\n"}, {"\n", "punto 1 1\n\n"}}},
        {"CR LF", {{"punto 1 1\r\n", "punto 1 1\n"}}},
        {"CR", {{"a\rb\rc\n", "a\nb\nc\n"}, {"d\re\n", "a\nb\nc\nd\ne\n"}}},
        {"a line torn, then its end", {{"pun", ""}, {"to 1", ""}, {" 1\n", "punto 1 1\n"}}},
        {"a CR waits for what follows it", {{"a\r", ""}, {"\nb\n", "a\nb\n"}}},
        {"a CR and then no LF", {{"a\r", ""}, {"b\n", "a\nb\n"}}},
        {"CR CR LF", {{"a\r\r\n", "a\n\n"}}},
        {"a line torn after a CR", {{"a\rb", "a\n"}, {"\n", "a\nb\n"}}},
        {"lines ended by CR after an LF",
         {{"a\nb\rc\rd", "a\nb\nc\n"}, {"\r", "a\nb\nc\n"}, {"e\n", "a\nb\nc\nd\ne\n"}}},
        {"many appends, each torn",
         {{"a\nb", "a\n"}, {"\nc", "a\nb\n"}, {"\nd\r", "a\nb\nc\n"}, {"\n", "a\nb\nc\nd\n"}}},
        {"NUL bytes", {{bytes("a\0b\n"), bytes("a\0b\n")}}},
    };
    for (const Case& test : cases) {
        fs::remove(board);
        writeFile(board, "");
        Recorder recorder;
        const auto source = follow(recorder);
        for (const Paso& paso : test.pasos) {
            append(board, paso.written);
            if (paso.board.size() > recorder.board.size()) {
                EXPECT_TRUE(comes([&] { return recorder.board.size() >= paso.board.size(); })) << test.name;
            } else {
                EXPECT_TRUE(looked()) << test.name;
            }
            EXPECT_TRUE(sameBytes(recorder.board, paso.board)) << test.name << ", after " << summary(paso.written);
        }
        EXPECT_FALSE(recorder.brokenLine) << test.name;
        EXPECT_EQ(recorder.eras, 0) << test.name;
        EXPECT_EQ(recorder.upToDate, 1) << test.name;
        source->parar();
    }
}

// A line longer than a block is passed as its first 1 MiB and a byte,
// which the board keeps cut; the rest of it is skipped, to its line end.
TEST_F(FileSource, ALineLongerThanABlockIsPassedCutAndTheNextWhole) {
    const std::string cut(Tablero::lineaMaxima + 1, 'x');
    struct Case {
        const char* name;
        std::string before;
        std::string line;  // with its end
    };
    const Case cases[] = {
        {"a block and more", "", std::string(bloque + 100, 'x') + "\n"},
        {"after a line", "punto 1 1\n", std::string(bloque + 100, 'x') + "\n"},
        {"ended by CR LF", "", std::string(bloque + 100, 'x') + "\r\n"},
        {"ended by CR", "", std::string(bloque + 100, 'x') + "\r"},
        {"two blocks and more", "", std::string(2 * bloque + 7, 'x') + "\n"},
        {"its CR at the end of a block, its LF in the next", "", std::string(2 * bloque - 1, 'x') + "\r\n"},
        {"its CR at the end of a block, a line after it", "", std::string(2 * bloque - 1, 'x') + "\r"},
    };
    for (const bool appended : {false, true}) {
        for (const Case& test : cases) {
            const std::string name = std::string(test.name) + (appended ? ", appended" : ", at the start");
            const std::string next = "circulo 1 1 1\n";
            const std::string written = cat(test.before, test.line, next);
            fs::remove(board);
            writeFile(board, appended ? "" : written);
            Recorder recorder;
            const auto source = follow(recorder);
            if (appended) append(board, written);
            EXPECT_TRUE(comes([&] { return recorder.board.ends_with(next); })) << name;
            EXPECT_TRUE(sameBytes(recorder.board, cat(test.before, cut, "\n", next))) << name;
            EXPECT_FALSE(recorder.brokenLine) << name;
            source->parar();
        }
    }
}

// A line of a block less one byte, its CR the block's last: whole or cut,
// it ends there.
TEST_F(FileSource, ALineEndedByACrAtTheEndOfABlockEndsThere) {
    writeFile(board, std::string(bloque - 1, 'x') + "\rpunto 1 1\r\n");
    Recorder recorder;
    const auto source = follow(recorder);
    ASSERT_TRUE(recorder.board.ends_with("\npunto 1 1\n")) << summary(recorder.board);
    const std::size_t first = recorder.board.find('\n');
    EXPECT_GT(first, Tablero::lineaMaxima);
    EXPECT_LT(first, bloque);
    EXPECT_EQ(recorder.board.size(), first + 1 + std::string("punto 1 1\n").size());
}

TEST_F(FileSource, AFileCutBelowWhatWasPassedIsANewEraAndATornTailCutIsNot) {
    struct Case {
        const char* name;
        off_t size;
        Log after;        // what the Oyente is told of the cut
        std::string end;  // what it holds once "c\n" is appended
    };
    // "a\nb\n" passed, "torn" not.
    const Case cases[] = {
        {"into the torn tail", 6, {}, "a\nb\ntoc\n"},
        {"to what was passed", 4, {}, "a\nb\nc\n"},
        {"a byte below it", 3, {"era", "+a\n", "al dia"}, "a\nbc\n"},
        {"to nothing", 0, {"era", "al dia"}, "c\n"},
    };
    for (const Case& test : cases) {
        writeFile(board, "a\nb\ntorn");
        Recorder recorder;
        const auto source = follow(recorder);
        ASSERT_EQ(recorder.log, (Log{"+a\nb\n", "al dia"})) << test.name;
        cutTo(board, test.size);
        EXPECT_TRUE(test.after.empty() ? looked() : comes([&] { return recorder.log.size() == 2 + test.after.size(); }))
            << test.name;
        Log expected{"+a\nb\n", "al dia"};
        expected.insert(expected.end(), test.after.begin(), test.after.end());
        EXPECT_EQ(recorder.log, expected) << test.name;
        append(board, "c\n");
        EXPECT_TRUE(comes([&] { return recorder.board.ends_with("c\n"); })) << test.name;
        EXPECT_EQ(recorder.board, test.end) << test.name;
        source->parar();
    }
}

TEST_F(FileSource, AFileReplacedOrChangedInWhatWasPassedIsANewEra) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool era;
        std::string board;  // once looked at, since the last era
        bool another;       // another file is the board now
    };
    const Case cases[] = {
        {"renamed over it", [&] { replace(board, "x\ny\n"); }, true, "x\ny\n", true},
        {"removed and written again",
         [&] {
             fs::remove(board);
             writeFile(board, "x\ny\n");
         },
         true, "x\ny\n", true},
        {"its last line rewritten, the same size", [&] { writeAt(board, 2, "c"); }, true, "a\nc\n", false},
        {"written again whole, longer", [&] { writeFile(board, "q\nr\ns\n"); }, true, "q\nr\ns\n", false},
        {"a byte written with the same value", [&] { writeAt(board, 2, "b"); }, false, "a\nb\n", false},
    };
    for (const Case& test : cases) {
        fs::remove(board);
        writeFile(board, "a\nb\n");
        Recorder recorder;
        const auto source = follow(recorder);
        // Opened before the change: once the board is another file, what is
        // appended to this one is not the board's.
        const Fd before(::open(board.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        test.change();
        if (test.era) {
            EXPECT_TRUE(comes([&] { return recorder.upToDate == 2; })) << test.name;
            EXPECT_EQ(recorder.log, (Log{"+a\nb\n", "al dia", "era", "+" + test.board, "al dia"})) << test.name;
        } else {
            EXPECT_TRUE(looked()) << test.name;
            EXPECT_EQ(recorder.log, (Log{"+a\nb\n", "al dia"})) << test.name;
        }
        EXPECT_TRUE(writeAll(before.get(), "antes\n"));
        append(board, "z\n");
        EXPECT_TRUE(comes([&] { return recorder.board.ends_with("z\n"); })) << test.name;
        EXPECT_EQ(recorder.board, test.board + (test.another ? "" : "antes\n") + "z\n") << test.name;
        EXPECT_EQ(recorder.eras, test.era ? 1 : 0) << test.name;
        source->parar();
    }
}

// Removed, the board is still the file the source holds; only another
// file at its path takes its place.
TEST_F(FileSource, ARemovedBoardIsFollowedUntilAnotherTakesItsPlace) {
    writeFile(board, "a\n");
    Recorder recorder;
    const auto source = follow(recorder);
    const Fd held(::open(board.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    fs::remove(board);
    ASSERT_TRUE(looked());
    EXPECT_EQ(recorder.log, (Log{"+a\n", "al dia"}));
    append(board, "x\n");
    EXPECT_TRUE(comes([&] { return recorder.upToDate == 2; }));
    EXPECT_EQ(recorder.log, (Log{"+a\n", "al dia", "era", "+x\n", "al dia"}));
}

TEST_F(FileSource, ABoardNotThereYetIsWaitedFor) {
    struct Case {
        const char* name;
        std::function<void()> create;
    };
    const Case cases[] = {
        {"written in place", [&] { append(board, "a\nb"); }},
        {"renamed into place", [&] { replace(board, "a\nb"); }},
    };
    for (const Case& test : cases) {
        fs::remove(board);
        Recorder recorder;
        const auto source = follow(recorder);
        EXPECT_EQ(recorder.log, (Log{"al dia"})) << test.name;
        writeFile(dir / "otro.txt", "otro\n");
        EXPECT_TRUE(looked()) << test.name;
        EXPECT_EQ(recorder.log, (Log{"al dia"})) << test.name << ": another file of the folder";
        test.create();
        EXPECT_TRUE(comes([&] { return recorder.board == "a\n"; })) << test.name;
        append(board, "\n");
        EXPECT_TRUE(comes([&] { return recorder.board == "a\nb\n"; })) << test.name;
        EXPECT_EQ(recorder.log, (Log{"al dia", "+a\nb\n"})) << test.name;
        source->parar();
    }
}

TEST_F(FileSource, AFolderThatCannotBeWatchedIsAnError) {
    EXPECT_THROW(FuenteFichero(io, dir / "no-existe" / "pizarra.txt"), IOError);
}

TEST_F(FileSource, OnceStoppedNothingMoreComes) {
    writeFile(board, "a\n");
    Recorder recorder;
    const auto source = follow(recorder);
    append(board, "b\n");
    ASSERT_TRUE(comes([&] { return recorder.board == "a\nb\n"; }));
    append(board, "c\n");
    source->parar();
    append(board, "d\n");
    cutTo(board, 0);
    replace(board, "x\n");
    // With nothing more to wait for, the loop runs out of work.
    work.reset();
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "the source still waits";
    EXPECT_EQ(recorder.log, (Log{"+a\n", "al dia", "+b\n"}));
}

}  // namespace

}  // namespace web
