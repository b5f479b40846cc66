// Taking back a removal (`reponer`), as the bridge's board reads it and as
// the board tool's reader of removals does (tools/Borrados): the cases every
// reader runs (reposiciones.txt, which the page runs too), random boards
// checked at every moment a page could have opened, and the pages that
// opened after a removal that is taken back, which begin the board again.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Borrados.h"
#include "Figuras.h"
#include "Tablero.h"

namespace web {

// The two readers of the removals, side by side.
using namespace tools;

#ifndef PIZARRA_REPOSICIONES
#error "PIZARRA_REPOSICIONES must name the shared cases of removals and their takings back"
#endif

namespace {

constexpr std::size_t sinTope = std::size_t{1} << 40;

std::string fingerprint(std::string_view line) { return textoDeHuella(huella(line)); }

// "{TEXT}" as the fingerprint of TEXT, the innermost first.
std::string expanded(std::string line) {
    for (std::size_t close = line.find('}'); close != std::string::npos; close = line.find('}')) {
        const std::size_t open = line.rfind('{', close);
        if (open == std::string::npos) {
            ADD_FAILURE() << "a } without its { in " << line;
            break;
        }
        line.replace(open, close - open + 1, fingerprint(line.substr(open + 1, close - open - 1)));
    }
    return line;
}

struct SharedCase {
    std::string name;
    std::vector<std::string> lines;
    std::string left;  // each line with its LF
};

std::vector<SharedCase> sharedCases() {
    std::ifstream file(PIZARRA_REPOSICIONES);
    EXPECT_TRUE(file) << "cannot read " << PIZARRA_REPOSICIONES;
    std::vector<SharedCase> cases;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("## ")) {
            cases.push_back({line.substr(3), {}, {}});
        } else if (line.empty() || line.starts_with("#")) {
            continue;
        } else if (cases.empty()) {
            ADD_FAILURE() << "a line before the first case: " << line;
        } else if (line.starts_with("= ")) {
            cases.back().left += expanded(line.substr(2)) + "\n";
        } else {
            cases.back().lines.push_back(expanded(line));
        }
    }
    return cases;
}

std::string keptBy(const Borrados& tool, const std::vector<std::string>& lines) {
    std::string kept;
    for (std::size_t i = 0; i < tool.lineas(); ++i)
        if (tool.queda(i)) kept += lines[i] + "\n";
    return kept;
}

// Every piece from the board's first line to `momento`, joined.
std::string inPieces(const Tablero& board, std::size_t momento, std::size_t tope) {
    std::string text;
    for (std::size_t at = 0; at < momento;) {
        const Tablero::Trozo piece = board.vivas(at, momento, tope);
        if (piece.hasta <= at) {
            ADD_FAILURE() << "a piece that moves nowhere, at line " << at;
            break;
        }
        text += piece.texto;
        at = piece.hasta;
    }
    return text;
}

// Both readers, line by line: what the bridge gives a page that opens after
// each line is what the tool keeps of the board up to it, and stays so once
// the board has grown past it.
void readAlike(const std::string& name, const std::vector<std::string>& lines, std::size_t checkInPiecesEvery = 1) {
    Tablero board;
    Borrados tool;
    std::vector<std::string> then{""};
    for (const std::string& line : lines) {
        board.anadir(line + "\n");
        tool.linea(line);
        then.push_back(keptBy(tool, lines));
        ASSERT_EQ(board.vivas(0, board.lineas(), sinTope).texto, then.back())
            << name << ", after line " << board.lineas() << ": " << line;
    }
    for (std::size_t momento = 0; momento <= lines.size(); ++momento) {
        ASSERT_EQ(board.vivas(0, momento, sinTope).texto, then[momento]) << name << ", at moment " << momento;
        if (momento % checkInPiecesEvery == 0) {
            ASSERT_EQ(inPieces(board, momento, 40), then[momento]) << name << ", in pieces at moment " << momento;
        }
    }
}

TEST(Reposicion, TheSharedCasesReadTheSameByEveryReader) {
    const std::vector<SharedCase> cases = sharedCases();
    ASSERT_GT(cases.size(), 20u);
    for (const SharedCase& test : cases) {
        Borrados tool;
        for (const std::string& line : test.lines) tool.linea(line);
        EXPECT_EQ(keptBy(tool, test.lines), test.left) << test.name << ": the board tool";
        readAlike(test.name, test.lines);
    }
}

TEST(Reposicion, ReadsOneFingerprintAndNumbersOnly) {
    struct Case {
        const char* line;
        bool reposicion;
    };
    const Case cases[] = {
        {"reponer 0123456789abcdef", true},
        {"reponer 0123456789ABCDEF n=ab.3", true},
        {"  reponer\t0123456789abcdef\tn=ab.3 n=cd.4", true},
        {"reponer 0123456789abcde", false},
        {"reponer 0123456789abcdef0", false},
        {"reponer 0x23456789abcdef", false},
        {"reponer 0123456789abcdeg", false},
        {"reponer todo", false},
        {"reponer", false},
        {"reponer 0123456789abcdef fedcba9876543210", false},
        {"reponer n=ab.3 0123456789abcdef", false},
        {"reponer 0123456789abcdef n=ab.0", false},
        {"reponer 0123456789abcdef grosor=1", false},
        {"reponerla 0123456789abcdef", false},
    };
    for (const Case& c : cases) {
        const Linea read = leerLinea(c.line);
        EXPECT_EQ(std::holds_alternative<Reposicion>(read), c.reposicion) << c.line;
        if (c.reposicion) {
            EXPECT_EQ(std::get<Reposicion>(read).huella, 0x0123456789abcdefULL) << c.line;
        }
    }
}

// Figures drawn again and again, removals of earlier lines (figures, lines
// already taken, removals), clears, and takings back of earlier removals,
// alike or not, in effect or not: the bridge at every moment is the tool.
TEST(Reposicion, RandomBoardsReadAlikeAtEveryMoment) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
        std::vector<std::string> figures;
        for (int i = 0; i < 30; ++i) figures.push_back("punto " + std::to_string(i % 6) + " " + std::to_string(i));
        figures.insert(figures.end(), {"texto 1 1 hola", "una linea de texto", "", "reponer no es"});

        std::vector<std::string> lines;
        std::vector<std::size_t> removals;  // the indexes of removal lines
        Borrados tool;
        for (int i = 0; i < 3000; ++i) {
            std::string line;
            const std::size_t kind = pick(100);
            const std::string number = pick(3) == 0 ? "" : " n=r." + std::to_string(i + 1);
            if (kind < 50 || lines.empty()) {
                line = figures[pick(figures.size())];
            } else if (kind < 75) {
                line = "borrar";
                for (std::size_t n = 1 + pick(3); n > 0; --n)
                    line.append(" ").append(fingerprint(lines[pick(lines.size())]));
                line += number;
            } else if (kind < 79) {
                line = "borrar todo" + number;
            } else if (kind < 97 && !removals.empty()) {
                // Mostly of a recent removal, sometimes of any line.
                const std::size_t named =
                    pick(4) == 0 ? pick(lines.size())
                                 : removals[removals.size() - 1 - pick(std::min<std::size_t>(removals.size(), 8))];
                line = "reponer " + fingerprint(lines[named]) + number;
            } else {
                line = figures[pick(figures.size())];
            }
            if (line.starts_with("borrar")) removals.push_back(lines.size());
            lines.push_back(line);
            tool.linea(line);
        }
        std::size_t gaveBack = 0;
        for (const Borrados::Retirada& r : tool.retiradas()) gaveBack += r.repuesta && !r.tomadas.empty();
        EXPECT_GT(gaveBack, 100u) << "seed " << seed << ": a board where takings back give lines back";
        EXPECT_GT(tool.removidas, 500u) << "seed " << seed << ": and where removals still take lines";
        readAlike("seed " + std::to_string(seed), lines, 13);
    }
}

// A page holds what was on the board when it opened, never the removal lines
// before: it cannot take back one of them, so a taking back that gives back
// what such a removal took sends every page the board again.
TEST(Reposicion, PagesThatOpenedAfterARemovalTakenBackBeginTheBoardAgain) {
    const std::string a = "punto 1 1", b = "circulo 2 2 1";
    const std::string removal = "borrar " + fingerprint(a) + " n=p.1";
    const std::string takeBack = "reponer " + fingerprint(removal);
    constexpr std::size_t none = std::size_t(-1);
    struct Step {
        std::string line;  // or, when empty, a page given the board at:
        std::size_t momento = none;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t eras;  // how many times pages begin again
    };
    const Case cases[] = {
        {"no page", {{a}, {removal}, {takeBack}}, 0},
        {"a page that opened before the removal applies it", {{a}, {"", 1}, {removal}, {takeBack}}, 0},
        {"a page that opened after it", {{a}, {removal}, {"", 2}, {takeBack}}, 1},
        {"a page that opened after it, but the taking back gives back nothing",
         {{b}, {removal}, {"", 2}, {takeBack}},
         0},
        {"a taking back of no removal", {{a}, {removal}, {"", 2}, {"reponer " + fingerprint(a)}}, 0},
        {"a page given its first piece only after the taking back came", {{a}, {removal}, {takeBack}, {"", 2}}, 1},
        {"a page that opened after the taking back", {{a}, {removal}, {takeBack}, {"", 3}}, 0},
        {"and one before it, given its first piece after that", {{a}, {removal}, {takeBack}, {"", 3}, {"", 2}}, 1},
        {"a page that opened before the removal, given its piece after", {{a}, {removal}, {takeBack}, {"", 1}}, 0},
        {"two takings back, each after a page opened",
         {{a}, {removal}, {"", 2}, {takeBack}, {a}, {removal}, {"", 5}, {takeBack}},
         2},
    };
    for (const Case& test : cases) {
        Tablero board;
        for (const Step& step : test.steps) {
            if (step.momento == none)
                board.anadir(step.line + "\n");
            else
                board.vivas(0, step.momento, sinTope);
        }
        EXPECT_EQ(board.era(), test.eras) << test.name;
    }
    Tablero board;
    board.anadir(a + "\n" + removal + "\n");
    board.vivas(0, 2, sinTope);
    board.vaciar();
    board.anadir(a + "\n" + removal + "\n" + takeBack + "\n");
    EXPECT_EQ(board.era(), 1u) << "a new board forgets the pages of the old one";
}

// A cut line has no fingerprint a removal could name, but a clear takes it,
// and gives it back; a taking back cut short is no taking back.
TEST(Reposicion, ACutLineComesBackWithTheClearThatTookIt) {
    const std::string huge(Tablero::lineaMaxima + 1, 'x');
    const std::string cut = huge.substr(0, Tablero::lineaMaxima) + "\n";
    const std::string clear = "borrar todo n=c.1";
    const std::string takeBack = "reponer " + fingerprint(clear);
    const std::string longTakeBack = takeBack + std::string(Tablero::lineaMaxima, ' ');
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string left;
    };
    const Case cases[] = {
        {"the clear taken back", {huge, clear, takeBack}, cut},
        {"a taking back cut short", {huge, clear, longTakeBack}, longTakeBack.substr(0, Tablero::lineaMaxima) + "\n"},
    };
    for (const Case& test : cases) {
        Tablero board;
        for (const std::string& line : test.lines) board.anadir(line + "\n");
        std::string left;
        for (std::size_t at = 0; at < board.lineas();) {
            const Tablero::Trozo piece = board.vivas(at, board.lineas(), sinTope);
            left += piece.texto;
            at = piece.hasta;
        }
        EXPECT_EQ(left, test.left) << test.name;
    }
}

}  // namespace

}  // namespace web
