// The board tool's reader of the figure language over the table of cases
// that the page's reader runs too (tests/figuras.txt, in the browser test).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Figuras.h"

namespace tools {

#ifndef PIZARRA_FIGURAS
#error "PIZARRA_FIGURAS must name the table of figure lines"
#endif

namespace {

// One entry of the table: the line to read, and the reading expected of it. The reading stays
// empty until a "= " line supplies it, and the test stops at a case that still lacks one.
struct Case {
    int lineNumber = 0;  // in the table
    std::string line, reading;
};

// Blank lines and lines starting with # are skipped but still counted, so lineNumber matches the
// file. If the table can't be opened the result is empty, and the size check in the test catches
// that.
std::vector<Case> tableOfCases() {
    std::ifstream table(PIZARRA_FIGURAS);
    std::vector<Case> cases;
    std::string line;
    for (int number = 1; std::getline(table, line); ++number) {
        // Only the first "= " line after a case is its reading. One that comes before any case, or
        // after a case already read, is taken as a line to test.
        if (line.starts_with("= ") && !cases.empty() && cases.back().reading.empty())
            cases.back().reading = line.substr(2);
        else if (!line.empty() && !line.starts_with('#'))
            cases.push_back({number, line, {}});
    }
    return cases;
}

// The views point into text, which must outlive them; canonical keeps head as a named string for
// this reason. Runs of spaces yield no empty words: "a  b" gives "a" and "b".
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) found.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return found;
}

std::string shortest(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "?";
}

std::string readingOf(const Linea& linea) {
    if (const auto* figura = std::get_if<FiguraLeida>(&linea)) {
        std::string text = figura->forma;
        for (const double n : figura->numeros) text.append(" ").append(shortest(n));
        text.append(" color=").append(figura->color).append(" grosor=").append(shortest(figura->grosor));
        text.append(" tamano=").append(shortest(figura->tamano));
        // The label goes last because it may hold spaces, or words that look like fields.
        if (figura->forma == "texto") text.append(" -- ").append(figura->texto);
        return text;
    }
    if (const auto* borrado = std::get_if<Borrado>(&linea)) {
        std::string text = borrado->todo ? "borrar todo" : "borrar";
        for (const std::uint64_t h : borrado->huellas) text.append(" ").append(textoDeHuella(h));
        return text;
    }
    if (const auto* reposicion = std::get_if<Reposicion>(&linea))
        return std::string("reponer ").append(textoDeHuella(reposicion->huella));
    return "texto aparte";
}

// The reading as the table writes it, its numbers written as readingOf
// writes them: those of a shape and of grosor= and tamano=, before " -- ".
std::string canonical(const std::string& reading) {
    const std::size_t label = reading.find(" -- ");
    const std::string head = reading.substr(0, label);
    const std::vector<std::string_view> tokens = words(head);
    static constexpr std::string_view shapes[] = {"punto", "linea", "rectangulo", "circulo", "trazo", "texto"};
    // Readings of other kinds are compared as written, so the digits of a huella are never
    // reformatted as a number.
    if (tokens.empty() || std::find(std::begin(shapes), std::end(shapes), tokens[0]) == std::end(shapes))
        return reading;
    std::string text(tokens[0]);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        std::string_view token = tokens[i];
        std::string key;
        // Both prefixes are 7 characters long, "=" included, so one length serves for either.
        if (token.starts_with("grosor=") || token.starts_with("tamano=")) {
            key = std::string(token.substr(0, 7));
            token.remove_prefix(7);
        }
        double value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // A token counts as a number only if from_chars consumes it whole; color= and the like are
        // copied unchanged.
        const bool number = error == std::errc() && end == token.data() + token.size();
        text.append(" ").append(key).append(number ? shortest(value) : std::string(token));
    }
    // Appends from " -- " to the end of reading, untouched: a label "1.50" must not become "1.5".
    if (label != std::string::npos) text.append(reading, label);
    return text;
}

TEST(FigureLanguage, TheBoardToolReadsEveryLineOfTheSharedTableAsItSays) {
    const std::vector<Case> cases = tableOfCases();
    // Guards against a missing or truncated table, which would otherwise pass with few cases or
    // none.
    ASSERT_GT(cases.size(), 50u) << PIZARRA_FIGURAS;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.reading.empty()) << "line " << c.lineNumber << " of the table has no reading: " << c.line;
        EXPECT_EQ(readingOf(leerLinea(c.line)), canonical(c.reading))
            << "line " << c.lineNumber << " of the table: \"" << c.line << "\"";
    }
}

}  // namespace

}  // namespace tools
