// The board as the bridge holds it: what its removals take, what a page that
// opens at a moment is given, the pieces it is sent in, the eras; and the
// numbers pages give their lines. Its removals mean what the board tool's
// reader of them means (tools/Borrados), checked on a random board.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Borrados.h"
#include "Figuras.h"
#include "Numeracion.h"
#include "Tablero.h"

namespace web {

namespace {

// A limit of 2^40 bytes, far more than these boards hold, so a piece ends only at the line asked
// for or beside a cut line.
constexpr std::size_t sinTope = std::size_t{1} << 40;

// The fingerprint is of the line's text without its LF. A line listed twice is named twice, which
// takes two copies of it from the board.
std::string removal(std::initializer_list<std::string_view> lines) {
    std::string text = "borrar";
    for (const std::string_view line : lines) text.append(" ").append(tools::textoDeHuella(tools::huella(line)));
    return text;
}

// Feeds one line per call, so the board's line numbers equal the indexes in `lines` as long as no
// element holds an LF of its own.
Tablero boardOf(const std::vector<std::string>& lines) {
    Tablero board;
    for (const std::string& line : lines) board.anadir(line + "\n");
    return board;
}

// The text expected from a piece: the board gives back each line with its LF, and no lines at all
// give an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Every piece from `desde` to `hasta`, with `next` giving each, joined; each
// piece checked to hold at most `tope` bytes or one line.
template <typename Next>
std::string inPieces(std::size_t desde, std::size_t hasta, std::size_t tope, Next next) {
    std::string text;
    for (std::size_t at = desde; at < hasta;) {
        const Tablero::Trozo piece = next(at);
        EXPECT_GT(piece.hasta, at) << "a piece that moves nowhere, at line " << at;
        // EXPECT_GT reports but does not stop, so without this break a piece that stays at `at`
        // would loop for ever.
        if (piece.hasta <= at) break;
        const auto lines = std::count(piece.texto.begin(), piece.texto.end(), '\n');
        // A line longer than the limit must still be delivered, hence the exception for a single
        // line. A piece whose lines were all taken has no text and passes too, as long as `hasta`
        // moved on.
        EXPECT_TRUE(piece.texto.size() <= tope || lines == 1)
            << "a piece of " << piece.texto.size() << " bytes in " << lines << " lines, over " << tope;
        text += piece.texto;
        at = piece.hasta;
    }
    return text;
}

// Three different texts, so each has its own fingerprint. This one is 9 bytes, 10 with its LF,
// which the test of shared pieces uses as an exact limit.
const std::string a = "punto 1 1";
const std::string b = "circulo 2 2 1";
const std::string c = "texto 3 3 hola";

TEST(Tablero, ARemovalTakesTheNewestEarlierLineStillThereWithItsFingerprint) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> left;
    };
    // The order of what is left tells which copy went: from a, b, a the removal must leave a, b,
    // so it took index 2; taking the older copy would leave b, a.
    const Case cases[] = {
        {"the newest of two", {a, b, a, removal({a})}, {a, b}},
        {"a line drawn twice needs two removals", {a, b, a, removal({a}), removal({a})}, {b}},
        {"a third removal finds none", {a, a, removal({a}), removal({a}), removal({a}), a}, {a}},
        {"one removal naming it twice takes both", {a, b, a, removal({a, a})}, {b}},
        {"each fingerprint its line", {a, b, c, removal({c, a})}, {b}},
        {"only earlier lines", {removal({a}), a}, {a}},
        {"a fingerprint of nothing", {a, removal({b})}, {a}},
        {"text beside the drawing too", {"hola mundo", a, removal({"hola mundo"})}, {a}},
        {"a line taken stays taken", {a, removal({a}), a, b, removal({a})}, {b}},
        {"borrar todo takes every earlier line", {a, b, c, "borrar todo", a}, {a}},
        {"with spaces before it", {a, "  borrar todo"}, {}},
        {"after a clear, a fingerprint finds only what came after",
         {a, a, "borrar todo", a, removal({a}), removal({a})},
         {}},
        {"a clear and then another", {a, "borrar todo", b, "borrar todo", c}, {c}},
        {"a removal is never taken", {a, removal({b}), removal({removal({b})}), b}, {a, b}},
        {"nor a clear", {a, "borrar todo", b, removal({"borrar todo"})}, {b}},
        {"what only looks like a removal is a line",
         {"borrar todo ya", "borrar xyz", removal({"borrar todo ya"})},
         {"borrar xyz"}},
    };
    for (const Case& test : cases) {
        const Tablero board = boardOf(test.lines);
        // Lines are counted as they came, removals and taken lines included: a, b, a and a removal
        // make 4 lines although only two are left. Positions therefore never shift when something
        // is removed.
        EXPECT_EQ(board.lineas(), test.lines.size()) << test.name;
        EXPECT_EQ(board.vivas(0, board.lineas(), sinTope).texto, joined(test.left)) << test.name;
        EXPECT_EQ(board.todas(0, sinTope).texto, joined(test.lines)) << test.name << ": every line as stored";
    }
}

// A page that opens at a moment is given what is on the board then; what
// was removed after it comes as the removal line, which the page applies.
TEST(Tablero, WhatIsStillThereAtAMomentKeepsWhatWasRemovedAfterIt) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::size_t momento;
        std::vector<std::string> left;
    };
    const std::vector<std::string> removals = {a, b, removal({a}), c, removal({b})};
    const std::vector<std::string> clears = {a, b, "borrar todo", c, removal({c}), a};
    const Case cases[] = {
        {"before any removal", removals, 2, {a, b}},
        {"after the first", removals, 3, {b}},
        {"b removed after the moment stays", removals, 4, {b, c}},
        {"after both", removals, 5, {c}},
        {"at nothing", removals, 0, {}},
        {"past the end is the end", removals, 99, {c}},
        {"before a clear", clears, 2, {a, b}},
        {"right after it", clears, 3, {}},
        {"the line after it", clears, 4, {c}},
        {"its removal", clears, 5, {}},
        {"a line drawn again after it", clears, 6, {a}},
    };
    for (const Case& test : cases) {
        // The board is filled to its end before any moment is asked about, so each answer must
        // leave out removals that the board already holds but that came after the moment.
        const Tablero board = boardOf(test.lines);
        EXPECT_EQ(board.vivas(0, test.momento, sinTope).texto, joined(test.left)) << test.name;
        // The walk has to end at the real end of the board: with a moment of 99 on 5 lines, `at`
        // would stop at 5 and the next piece would move nowhere. The moment itself is still passed
        // uncapped, and a limit of 1 byte forces each line into its own piece.
        EXPECT_EQ(inPieces(0, std::min(test.momento, board.lineas()), 1,
                           [&](std::size_t at) { return board.vivas(at, test.momento, 1); }),
                  joined(test.left))
            << test.name << ", a line a piece";
    }
}

TEST(Tablero, PiecesHoldAtMostTheirBytesAndACutLineComesAlone) {
    // Ten bytes over the cap, so the board keeps the first `lineaMaxima` bytes and drops ten.
    const std::string huge(Tablero::lineaMaxima + 10, 'x');
    // The prefix is 10 bytes, which makes the line exactly `lineaMaxima` long. The LF does not
    // count towards the cap.
    const std::string longest = "texto 1 1 " + std::string(Tablero::lineaMaxima - 10, 'y');
    std::vector<std::string> lines;
    lines.reserve(302);
    // The tail of 0 to 36 digits varies the line lengths, so the limits of 100 and 4096 bytes fall
    // at different places within the lines.
    for (int i = 0; i < 300; ++i) lines.push_back("linea 0 0 " + std::to_string(i) + " " + std::string(i % 37, '1'));
    lines.insert(lines.begin() + 100, huge);
    // This insertion comes after the other, so it shifts nothing before it: the cut line stays at
    // index 100, this one is at 200, and the board has 302 lines.
    lines.insert(lines.begin() + 200, longest);
    const Tablero board = boardOf(lines);
    ASSERT_EQ(board.lineas(), lines.size());
    EXPECT_EQ(board.linea(100), huge.substr(0, Tablero::lineaMaxima)) << "kept cut to its start";
    EXPECT_EQ(board.linea(200), longest) << "a line of exactly the cap is whole";

    std::string stored = joined(lines);
    // Turns the input into what the board stores: the 10 bytes past the cap go, while the LF after
    // them stays.
    stored.erase(stored.find(huge) + Tablero::lineaMaxima, 10);
    for (const std::size_t tope : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, sinTope}) {
        const std::string name = "pieces of " + std::to_string(tope);
        EXPECT_EQ(inPieces(0, board.lineas(), tope, [&](std::size_t at) { return board.todas(at, tope); }), stored)
            << name;
        EXPECT_EQ(
            inPieces(0, board.lineas(), tope, [&](std::size_t at) { return board.vivas(at, board.lineas(), tope); }),
            stored)
            << name << ", still there";
    }
    for (const bool live : {false, true}) {
        const char* name = live ? "still there" : "as stored";
        const auto piece = [&](std::size_t at) {
            return live ? board.vivas(at, board.lineas(), sinTope) : board.todas(at, sinTope);
        };
        const Tablero::Trozo before = piece(0);
        EXPECT_EQ(before.hasta, 100u) << name << ": the lines before the cut one, without it";
        EXPECT_FALSE(before.cortada) << name;
        const Tablero::Trozo cut = piece(100);
        EXPECT_TRUE(cut.cortada) << name;
        EXPECT_EQ(cut.hasta, 101u) << name;
        EXPECT_EQ(cut.texto, huge.substr(0, Tablero::lineaMaxima) + "\n") << name;
        const Tablero::Trozo after = piece(101);
        EXPECT_FALSE(after.cortada) << name << ": a line of the cap is no cut line";
        EXPECT_EQ(after.hasta, lines.size()) << name;
    }
}

// A cut line's fingerprint is not known: no removal names it, and only a
// clear takes it.
TEST(Tablero, ACutLineIsTakenOnlyByAClear) {
    const std::string huge(Tablero::lineaMaxima + 1, 'x');
    const std::string cut = huge.substr(0, Tablero::lineaMaxima) + "\n";
    const std::string longRemoval = "borrar todo" + std::string(Tablero::lineaMaxima, ' ');
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string left;
    };
    const Case cases[] = {
        {"named by its fingerprint or its start's",
         {huge, removal({huge}), removal({cut.substr(0, cut.size() - 1)})},
         cut},
        {"a clear", {huge, "borrar todo"}, ""},
        {"a removal cut short is no removal",
         {a, longRemoval},
         a + "\n" + longRemoval.substr(0, Tablero::lineaMaxima) + "\n"},
    };
    for (const Case& test : cases) {
        const Tablero board = boardOf(test.lines);
        // One call would not do: a cut line comes alone, so with a before it the first piece holds
        // only a. The walk joins the pieces until the end of the board.
        EXPECT_EQ(inPieces(0, board.lineas(), sinTope,
                           [&](std::size_t at) { return board.vivas(at, board.lineas(), sinTope); }),
                  test.left)
            << test.name;
    }
}

TEST(Tablero, PagesAtTheSameLineShareOnePieceUntilLinesAreAdded) {
    Tablero board = boardOf({a, b});
    // The comparisons between these results are of the handles, not of their text: equal means
    // that both pages hold the very same piece in memory.
    const auto first = board.todasCompartidas(0, sinTope);
    const auto second = board.todasCompartidas(0, sinTope);
    EXPECT_EQ(first, second) << "two pages at line 0";
    EXPECT_EQ(first->texto, joined({a, b}));
    const auto elsewhere = board.todasCompartidas(1, sinTope);
    EXPECT_NE(elsewhere, first) << "a page at another line";
    EXPECT_EQ(elsewhere->texto, joined({b}));

    board.anadir(c + "\n");
    const auto fresh = board.todasCompartidas(1, sinTope);
    EXPECT_EQ(fresh->texto, joined({b, c})) << "a line added since";
    EXPECT_EQ(fresh->hasta, 3u);
    EXPECT_EQ(board.todasCompartidas(1, sinTope), fresh);
    EXPECT_EQ(elsewhere->texto, joined({b})) << "a piece handed out never changes";

    // A piece that filled its bytes is the same whatever comes after it.
    const auto full = board.todasCompartidas(0, a.size() + 1);
    EXPECT_EQ(full->texto, joined({a}));
    board.anadir(a + "\n");
    EXPECT_EQ(board.todasCompartidas(0, a.size() + 1), full);
}

TEST(Tablero, ANewEraEmptiesTheBoard) {
    Tablero board = boardOf({a, b, c, "borrar todo", a});
    const auto shared = board.todasCompartidas(0, sinTope);
    EXPECT_EQ(board.era(), 0u);
    board.vaciar();
    EXPECT_EQ(board.era(), 1u);
    EXPECT_EQ(board.lineas(), 0u);
    EXPECT_EQ(board.bytes(), 0u);
    EXPECT_EQ(board.todas(0, sinTope).texto, "");
    EXPECT_EQ(board.vivas(0, 0, sinTope).texto, "");
    EXPECT_EQ(board.todasCompartidas(0, sinTope)->texto, "") << "the piece of the old era is not handed out";
    EXPECT_EQ(shared->texto, joined({a, b, c, "borrar todo", a})) << "a piece handed out stays what it was";

    // Nothing of the old era's removals is left to act on the new one.
    const std::vector<std::string> lines = {c, removal({a}), a, b, "borrar todo", b};
    // All six lines go in with one call, so the board has to split them itself and let each
    // removal act only on lines before it within the same text.
    board.anadir(joined(lines));
    EXPECT_EQ(board.lineas(), lines.size());
    EXPECT_EQ(board.vivas(0, 2, sinTope).texto, joined({c}));
    EXPECT_EQ(board.vivas(0, 4, sinTope).texto, joined({c, a, b}));
    EXPECT_EQ(board.vivas(0, 6, sinTope).texto, joined({b}));
    EXPECT_EQ(board.todas(0, sinTope).texto, joined(lines));
    // The size counts the text as stored, with LFs, removal lines and the lines they took, not
    // just what is left.
    EXPECT_EQ(board.bytes(), joined(lines).size());
    board.vaciar();
    EXPECT_EQ(board.era(), 2u);
}

// A random board of figures drawn again and again, removals of earlier
// lines (figures, lines already taken, removals) and clears: what the
// bridge gives a page that opened at any moment is what the board tool
// keeps of the board up to then.
TEST(Tablero, KeepsWhatTheBoardToolKeeps) {
    // Each seed repeats its board on every run with the same standard library, so a failure that
    // prints its seed can be reproduced.
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        // Gives 0 to n - 1. With n = 0 the subtraction would wrap round, so `n` must be at least
        // 1; the check for empty `lines` below sees to that.
        const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
        std::vector<std::string> figures;
        figures.reserve(44);
        for (int i = 0; i < 40; ++i) figures.push_back("punto " + std::to_string(i % 7) + " " + std::to_string(i));
        // Among these are the empty line and one that starts like a removal but is none; both
        // readers must treat them as ordinary lines. With 44 texts drawn over thousands of turns,
        // many copies of the same line pile up.
        figures.insert(figures.end(), {"texto 1 1 hola", "una linea de texto", "", "borrar 12 no es borrado"});

        Tablero board;
        tools::Borrados tool;
        std::vector<std::string> lines;
        std::string text;                                       // fed to the board in runs of lines
        std::vector<std::pair<std::size_t, std::string>> kept;  // at a moment, what the tool keeps
        for (int i = 0; i < 4000; ++i) {
            std::string line;
            // Of 100 values, 60 draw a figure, 38 a removal of one to three fingerprints, and 2 a
            // clear.
            const std::size_t kind = pick(100);
            if (kind < 60 || lines.empty()) {
                line = figures[pick(figures.size())];
            } else if (kind < 98) {
                line = "borrar";
                for (std::size_t n = 1 + pick(3); n > 0; --n)
                    line.append(" ").append(tools::textoDeHuella(tools::huella(lines[pick(lines.size())])));
            } else {
                line = "borrar todo";
            }
            lines.push_back(line);
            tool.linea(line);
            text += line + "\n";
            // About one turn in five goes on to feed the board, so it gets runs of several lines
            // while the tool reads line by line. The two are compared only just after a feed, when
            // both have read the same lines.
            if (pick(5) != 0) continue;
            board.anadir(text);
            text.clear();
            ASSERT_EQ(board.lineas(), tool.lineas());
            std::string now;
            for (std::size_t j = 0; j < tool.lineas(); ++j)
                if (tool.queda(j)) now += lines[j] + "\n";
            ASSERT_EQ(board.vivas(0, board.lineas(), sinTope).texto, now)
                << "seed " << seed << ", after line " << i << " (" << tool.removidas << " taken by " << tool.borrados
                << " removals)";
            kept.emplace_back(board.lineas(), std::move(now));
        }
        // Hands over the lines since the last feed. The loop below then asks the finished board
        // about each recorded moment, and later removals must not have changed the answer.
        board.anadir(text);
        for (const auto& seen : kept) {
            const std::size_t momento = seen.first;
            const std::string& then = seen.second;
            ASSERT_EQ(board.vivas(0, momento, sinTope).texto, then) << "seed " << seed << ", at moment " << momento;
            if (momento % 7 == 0) {
                ASSERT_EQ(inPieces(0, momento, 64, [&](std::size_t at) { return board.vivas(at, momento, 64); }), then)
                    << "seed " << seed << ", in pieces at moment " << momento;
            }
        }
        // Agreement on a board where hardly anything was removed would prove little, so the run
        // must also have taken many lines and recorded many moments.
        EXPECT_GT(tool.removidas, 500u) << "a board where removals take lines";
        EXPECT_GT(kept.size(), 500u);
    }
}

// ---- the numbers pages give their lines ----

TEST(Numeracion, ReadsTheNumberAmongTheAttributesOnly) {
    struct Case {
        const char* linea;
        std::optional<std::pair<std::string, std::uint64_t>> numero;
    };
    using N = std::pair<std::string, std::uint64_t>;
    // The first valid number wins, so n=a.1 n=b.2 reads as page a, number 1. Sixteen letters make
    // a page name and seventeen do not; fifteen nines are the largest number, and a leading zero
    // is refused.
    const Case cases[] = {
        {"punto 1 1 n=abc.1", N{"abc", 1}},
        {"linea 0 0 1 1 color=rojo n=x9.42 grosor=1", N{"x9", 42}},
        {"punto 1 1 n=a.1 n=b.2", N{"a", 1}},
        {"borrar 0123456789abcdef n=p.7", N{"p", 7}},
        {"borrar todo n=p.8", N{"p", 8}},
        {"punto 1 1", std::nullopt},
        {"punto 1 1 xn=p.1", std::nullopt},
        {"punto 1 1 N=p.1", std::nullopt},
        // A label's attributes end at its first word that is none, or `--`.
        {"texto 1 1 n=p.3 hola", N{"p", 3}},
        {"texto 1 1 color=rojo tamano=2 n=p.4 hola", N{"p", 4}},
        {"texto 1 1 hola n=p.3", std::nullopt},
        {"texto 1 1 -- n=p.3", std::nullopt},
        {"texto 1 1 tamano=2 -- hola n=p.3", std::nullopt},
        {"texto 1 1 dice n=p.3 y n=q.4", std::nullopt},
        {"texto\t1\t1\tn=t.5\thola", N{"t", 5}},
        // Page names: 1 to 16 of a-z and 0-9; numbers from 1, at most 15 digits.
        {"punto 1 1 n=abcdefghijklmnop.1", N{"abcdefghijklmnop", 1}},
        {"punto 1 1 n=abcdefghijklmnopq.1", std::nullopt},
        {"punto 1 1 n=.1", std::nullopt},
        {"punto 1 1 n=ABC.1", std::nullopt},
        {"punto 1 1 n=a-b.1", std::nullopt},
        {"punto 1 1 n=p.999999999999999", N{"p", 999'999'999'999'999}},
        {"punto 1 1 n=p.1000000000000000", std::nullopt},
        {"punto 1 1 n=p.0", std::nullopt},
        {"punto 1 1 n=p.01", std::nullopt},
        {"punto 1 1 n=p.", std::nullopt},
        {"punto 1 1 n=p", std::nullopt},
        {"punto 1 1 n=p.1x", std::nullopt},
        {"punto 1 1 n=p.1.2", std::nullopt},
        {"punto 1 1 n=p.-1", std::nullopt},
        {"punto 1 1 n=p.+1", std::nullopt},
    };
    for (const Case& test : cases) {
        const auto got = numeracionDe(test.linea);
        // Stops the test on a mismatch, since the lines below read both optionals and one of them
        // would be empty. Rows that rightly have no number leave at the next line.
        ASSERT_EQ(got.has_value(), test.numero.has_value()) << test.linea;
        if (!got) continue;
        EXPECT_EQ(got->pagina, test.numero->first) << test.linea;
        EXPECT_EQ(got->numero, test.numero->second) << test.linea;
    }
}

TEST(Numeracion, TakesEachPagesLinesOnceInTheirOrder) {
    struct Paso {
        const char* pagina;
        std::uint64_t numero;
        bool tomada;
    };
    // A number is taken only when it is above the highest already taken from its page. After a.1
    // and a.3, a.2 is refused although it never came: gaps are allowed, but a late line is not.
    // Pages count apart, so b.1 and ab.1 are still new.
    const Paso pasos[] = {
        {"a", 1, true}, {"a", 1, false}, {"a", 3, true}, {"a", 2, false}, {"a", 3, false},
        {"b", 1, true}, {"b", 9, true},  {"a", 4, true}, {"ab", 1, true},
    };
    // One memory serves all the steps, so each result depends on the steps before it and their
    // order matters.
    Tomadas tomadas;
    for (const Paso& paso : pasos)
        EXPECT_EQ(tomadas.tomar({paso.pagina, paso.numero}), paso.tomada) << paso.pagina << "." << paso.numero;

    // Past the pages it may remember, the oldest memory goes whole.
    Tomadas pocas(2);
    EXPECT_TRUE(pocas.tomar({"a", 5}));
    EXPECT_TRUE(pocas.tomar({"b", 5}));
    // This refused line does not renew page a's place: when c arrives as a third page, a is still
    // the one forgotten, and its number 5 is taken a second time.
    EXPECT_FALSE(pocas.tomar({"a", 5})) << "two pages are remembered";
    EXPECT_TRUE(pocas.tomar({"c", 1}));
    EXPECT_TRUE(pocas.tomar({"a", 5})) << "forgotten once a third came";
}

}  // namespace

}  // namespace web
