// pizarra-board compact and render: a board's removals applied, its
// drawing as an SVG image, over real file boards.
#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "ChildProcess.h"
#include "Compactar.h"
#include "Dibujo.h"
#include "Figuras.h"
#include "board/PizarraFichero.h"
#include "harness.h"

namespace tools {

#ifndef PIZARRA_BOARD_BIN
#error "PIZARRA_BOARD_BIN must name the pizarra-board binary"
#endif

namespace {

using namespace std::chrono_literals;

// Builds a `borrar` line that names each given line by the fingerprint of its bytes, and leaves
// the LF to the caller. Since the result is itself a line, it can be passed back in to make a
// removal that names a removal.
std::string removal(std::initializer_list<std::string_view> lines) {
    std::string text = "borrar";
    for (const auto line : lines) {
        text += ' ';
        text += textoDeHuella(huella(line));
    }
    return text;
}

// Each test gets its own directory. The helpers use fixed names in it, so calls within one test
// share files.
class BoardDrawing : public ::testing::Test {
protected:
    // Only `from.pz` is written here. A caller that compacts more than once must delete `to.pz` in
    // between, or the second call meets the first one's result.
    std::string compacted(const std::string& board) {
        writeFile(dir / "from.pz", board);
        PizarraFichero from((dir / "from.pz").string());
        PizarraFichero to((dir / "to.pz").string());
        last = compactar(from, to);
        // Read while both boards are still open, so the text is what had reached the file when
        // `compactar` returned, not what closing might add.
        return readFile(dir / "to.pz");
    }
    std::string rendered(const std::string& board) {
        writeFile(dir / "board.pz", board);
        PizarraFichero pizarra((dir / "board.pz").string());
        std::ostringstream svg;
        dibujar(pizarra, svg);
        return svg.str();
    }
    // The tool itself, in `dir`: its exit status and standard output.
    std::pair<int, std::string> tool(std::vector<std::string> arguments) const {
        // The arguments are a copy, so putting the binary first leaves the caller's table as it
        // was.
        arguments.insert(arguments.begin(), PIZARRA_BOARD_BIN);
        ChildOptions options;
        options.workingDirectory = dir.path();
        options.outFile = dir / ".tool-stdout";
        options.errFile = dir / ".tool-stderr";
        ChildProcess child(arguments, options);
        // A tool still running after 60 s gives -1, which no case expects, so a hang shows up as a
        // wrong status.
        const int status = child.waitExit(60s).value_or(-1);
        // Standard error follows standard output in one text, so a case need not say on which of
        // them its message comes.
        return {status, readFile(options.outFile) + readFile(options.errFile)};
    }
    TempDir dir;
    Compactado last;
};

TEST(FigureLanguage, FingerprintIsFnv1aOfTheLinesBytes) {
    // With no bytes the hash stays at its starting value. The single byte of "a" then checks one
    // round, where the order matters: xor first, multiply after.
    EXPECT_EQ(textoDeHuella(huella("")), "cbf29ce484222325");
    EXPECT_EQ(textoDeHuella(huella("a")), "af63dc4c8601ec8c");
}

TEST(FigureLanguage, ReadsFiguresLabelsAndRemovals) {
    struct Case {
        const char* line;
        const char* kind;  // figura, borrado or texto (not of the language)
    };
    // The near misses mark the limits: a `trazo` with three numbers, an attribute before the last
    // number, a fingerprint of 15 digits instead of 16. `texto 1 1 color=verde` has only an
    // attribute and so no text to show; `--` ends the attributes and makes the same words the
    // label.
    const Case cases[] = {
        {"circulo 10 10 5", "figura"},
        {"linea 0 0 20 20 color=rojo grosor=0.5 n=k3f9.12", "figura"},
        {"l\xc3\xadnea 0 0 .5 5.", "figura"},
        {"trazo 1 1 2", "texto"},
        {"circulo 1 1 1 n=ab.0", "texto"},
        {"circulo 1 1 color=rojo 1", "texto"},
        {"texto 1 1 color=verde", "texto"},
        {"texto 1 1 -- color=verde", "figura"},
        {"borrar todo", "borrado"},
        {"borrar todo n=ab.3", "borrado"},
        {"borrar 0123456789abcdef fedcba9876543210", "borrado"},
        {"borrar 0123456789abcde", "texto"},
        {"borrar", "texto"},
        {"borrar todo 0123456789abcdef", "texto"},
    };
    for (const auto& c : cases) {
        const Linea read = leerLinea(c.line);
        const char* kind = std::holds_alternative<FiguraLeida>(read) ? "figura"
                           : std::holds_alternative<Borrado>(read)   ? "borrado"
                                                                     : "texto";
        EXPECT_STREQ(kind, c.kind) << c.line;
    }
    // `tamano=2` stands before `--` and sets the size; `tamano=3` stands after it and is text,
    // with its double and trailing spaces kept. `std::get` throws if the line was not read as a
    // figure.
    const auto label = std::get<FiguraLeida>(leerLinea("texto 3 4 color=azul tamano=2 -- tamano=3 es  el texto "));
    EXPECT_EQ(label.texto, "tamano=3 es  el texto ");
    EXPECT_EQ(label.color, "#1040e0");
    EXPECT_EQ(label.tamano, 2);
}

TEST_F(BoardDrawing, CompactLeavesOutWhatWasRemovedAndTheRemovals) {
    struct Case {
        const char* name;
        std::string board, kept;
        std::uint64_t removed, removals;
    };
    // In the line drawn twice, `punto 1 1 n=a.1` has other bytes and so another fingerprint; of
    // the two plain `punto 1 1` the later goes, which leaves three lines. A removal counts in
    // `removals` even when it finds nothing to remove.
    const Case cases[] = {
        {"nothing removed", "punto 1 1\nhola\n", "punto 1 1\nhola\n", 0, 0},
        {"a figure of nc and a text line", "punto 1 1\nhola\ncirculo 2 2 2\n" + removal({"punto 1 1", "hola"}) + "\n",
         "circulo 2 2 2\n", 2, 1},
        {"the newest of a line drawn twice",
         "punto 1 1 n=a.1\npunto 1 1\ncirculo 2 2 2\npunto 1 1\n" + removal({"punto 1 1"}) + "\n",
         "punto 1 1 n=a.1\npunto 1 1\ncirculo 2 2 2\n", 1, 1},
        {"only earlier lines", removal({"punto 1 1"}) + "\npunto 1 1\n", "punto 1 1\n", 0, 1},
        {"a removal is never removed",
         "punto 1 1\n" + removal({"punto 1 1"}) + "\n" + removal({removal({"punto 1 1"})}) + "\n", "", 1, 2},
        {"all so far", "punto 1 1\nhola\nborrar todo n=p.4\ncirculo 2 2 2\r\n", "circulo 2 2 2\n", 2, 1},
        {"a last line without its end", "punto 1 1\nborrar todo", "", 1, 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "to.pz");
        EXPECT_EQ(compacted(c.board), c.kept) << c.name;
        // Every kept line ends in LF, even one that came with CR LF, so counting LFs counts lines.
        EXPECT_EQ(last.quedan, static_cast<std::uint64_t>(std::count(c.kept.begin(), c.kept.end(), '\n'))) << c.name;
        EXPECT_EQ(last.removidas, c.removed) << c.name;
        EXPECT_EQ(last.borrados, c.removals) << c.name;
    }
}

TEST_F(BoardDrawing, RenderDrawsEachFigureStillThere) {
    struct Case {
        const char* line;
        const char* element;
    };
    // Negative sizes are turned round: from 10 10, -4 by -2.5 gives x 6, y 7.5, width 4 and height
    // 2.5. In the last case the control byte, the stray `\xff` and the cut-off `\xe2\x82` become
    // one replacement character each, while the valid two-byte letter stays.
    const Case cases[] = {
        {"punto 7 7", R"(<circle cx="7" cy="7" r="0.3" fill="#000000"/>)"},
        {"linea 0 0 20 20.0004 color=rojo",
         R"(<line x1="0" y1="0" x2="20" y2="20" stroke="#d01010" stroke-width="0.2" stroke-linecap="round"/>)"},
        {"rectangulo 10 10 -4 -2.5 grosor=0.5 color=#AbC",
         R"(<rect x="6" y="7.5" width="4" height="2.5" fill="none" stroke="#AbC" stroke-width="0.5" stroke-linejoin="round"/>)"},
        {"circulo -1.25 +3 -5", R"(<circle cx="-1.25" cy="3" r="5" fill="none" stroke="#000000" stroke-width="0.2"/>)"},
        {"trazo 1 1 2.0005 2 n=ab.1",
         R"(<polyline points="1,1 2.001,2" fill="none" stroke="#000000" stroke-width="0.2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"texto 5 5 tamano=2 -- color=verde <b>&\"",
         R"(<text x="5" y="5" font-size="2" font-family="DejaVu Sans, sans-serif" fill="#000000" xml:space="preserve">color=verde &lt;b&gt;&amp;&quot;</text>)"},
        {"texto 1 2 a\x01\xff\xe2\x82 b\xc3\xa9",
         "<text x=\"1\" y=\"2\" font-size=\"1.5\" font-family=\"DejaVu Sans, sans-serif\" fill=\"#000000\" "
         "xml:space=\"preserve\">a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd b\xc3\xa9</text>"},
    };
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"900\" viewBox=\"0 0 40 30\">\n"
        "<rect width=\"40\" height=\"30\" fill=\"#ffffff\"/>\n";
    // The second line is plain text and must add nothing to the drawing.
    for (const auto& c : cases)
        EXPECT_EQ(rendered(std::string(c.line) + "\nno es figura\n"), head + c.element + "\n</svg>\n") << c.line;
    EXPECT_EQ(rendered("punto 1 1\ncirculo 2 2 2\n" + removal({"punto 1 1"}) + "\n"),
              head + R"(<circle cx="2" cy="2" r="2" fill="none" stroke="#000000" stroke-width="0.2"/>)" + "\n</svg>\n");
}

// The commands: what they write, what they refuse, and their exit statuses.
TEST_F(BoardDrawing, TheCommandsWriteNewFilesAndRefuseWhatTheyCannotDo) {
    writeFile(dir / "aula.pz", "punto 1 1\ncirculo 2 2 2\n" + removal({"punto 1 1"}) + "\n");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    // The order matters, as all cases share one directory: the first creates `compacta.pz`, and
    // the second is refused because of it. Status 1 is a command that failed, 2 one called with
    // too few arguments. An empty `says` matches any output.
    const Case cases[] = {
        {{"compact", "aula.pz", "compacta.pz"}, 0, "1 lines kept, 1 removed, 1 removals left out, from "},
        {{"compact", "aula.pz", "compacta.pz"}, 1, "compacta.pz already holds figures"},
        {{"compact", "falta.pz", "otra.pz"}, 1, "stat falta.pz"},
        {{"compact", "aula.pz"}, 2, "Usage: pizarra-board compact FROM TO"},
        {{"render", "aula.pz", "aula.svg"}, 0, ""},
        {{"render", "aula.pz", "no/such/dir.svg"}, 1, "cannot write no/such/dir.svg"},
        {{"render", "aula.pz"}, 2, "Usage: pizarra-board render BOARD out.svg"},
    };
    for (const auto& c : cases) {
        const auto [status, said] = tool(c.arguments);
        EXPECT_EQ(status, c.status) << c.arguments[0] << " " << c.arguments.back() << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    // Still the first run's result, so the refused second run changed nothing.
    EXPECT_EQ(readFile(dir / "compacta.pz"), "circulo 2 2 2\n");
    // `rendered` works on its own copy, `board.pz`, so the command's file is compared with a
    // direct call of `dibujar` on the same text.
    EXPECT_EQ(readFile(dir / "aula.svg"), rendered(readFile(dir / "aula.pz")));
    EXPECT_FALSE(std::filesystem::exists(dir / "otra.pz")) << "nothing made of a board that is not there";
}

TEST(BoardDrawingNumbers, AThousandthWithHalvesUpAsThePageWritesThem) {
    struct Case {
        double value;
        const char* text;
    };
    // Halves go towards plus infinity, not away from zero: 2.0625 is 2062.5 thousandths and
    // becomes 2063, -2062.5 becomes -2062. Both values are exact in binary, so they are true
    // halves. What rounds to zero loses its minus sign, and 1e12 is held to 1000000000 on either
    // side.
    const Case cases[] = {{0, "0"},           {-0.0, "0"},          {12.5, "12.5"},
                          {-0.0004, "0"},     {-2.0625, "-2.062"},  {2.0625, "2.063"},
                          {0.1, "0.1"},       {1e12, "1000000000"}, {-1e12, "-1000000000"},
                          {3.14159, "3.142"}, {0.05, "0.05"}};
    for (const auto& c : cases) EXPECT_EQ(cifra(c.value), c.text) << c.value;
}

}  // namespace

}  // namespace tools
