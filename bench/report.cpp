/*
 * Collects the figures of a run as rows, judges them against baselines and targets, and writes
 * them as an aligned text table or as JSON. A row is added first, then given its baseline, then
 * its target, through calls that return the row so that they can be chained. The order matters: a
 * target on the ratio is judged at the moment it is set and the verdict stored, while the ratio
 * itself is computed anew whenever it is asked for.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

// Above 1 means faster than the floor for rates and times alike: 200 lines/s against 400 gives
// 0.5, and so does 20 ms against a floor of 10 ms. There is no ratio without a baseline or with a
// zero divisor.
std::optional<double> Row::ratio() const {
    const double divisor = isTime ? value : baseline.value_or(0);
    if (!baseline || divisor == 0) return std::nullopt;
    return (isTime ? *baseline : value) / divisor;
}

Row& Row::against(double floor) {
    baseline = floor;
    return *this;
}

// Must come before a ratio target, since `isTime` turns the division round.
Row& Row::againstTime(double floorTime) {
    isTime = true;
    return against(floorTime);
}

Row& Row::goal(std::string text, bool reached) {
    target = std::move(text);
    met = reached;
    return *this;
}

namespace {

std::string ratioTarget(const char* relation, double factor) {
    char text[48];
    std::snprintf(text, sizeof text, "%s %g x floor", relation, factor);
    return text;
}

}  // namespace

// A missing ratio counts as 0 and so misses a positive factor.
Row& Row::ratioAtLeast(double factor) { return goal(ratioTarget(">=", factor), ratio().value_or(0) >= factor); }

Row& Row::ratioAtMost(double factor) {
    const auto value = ratio();
    // Here a missing ratio must be tested for: taken as 0 it would pass as small enough.
    return goal(ratioTarget("<=", factor), value && *value <= factor);
}

// The reference holds until the next add(), which may move the rows; finish a row's chain before
// adding another.
Row& Report::add(std::string scenario, std::string metric, double value, std::string unit) {
    rows.push_back({std::move(scenario), std::move(metric), value, std::move(unit), {}, false, {}, {}});
    return rows.back();
}

void Report::note(std::string scenario, std::string text) { notes.emplace_back(std::move(scenario), std::move(text)); }

namespace {

std::string number(double value) {
    char text[64];
    const double size = std::fabs(value);
    if (size >= 100 || value == std::floor(value))
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (size >= 1)
        std::snprintf(text, sizeof text, "%.2f", value);
    else
        std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

std::string optionalNumber(const std::optional<double>& value) { return value ? number(*value) : ""; }

// A row without a target gets an empty cell, not a failure.
std::string verdict(const std::optional<bool>& met) {
    if (!met) return "";
    return *met ? "yes" : "NO";
}

using Cells = std::array<std::string, 8>;

Cells cellsOf(const Row& row) {
    return {row.scenario,
            row.metric,
            number(row.value),
            row.unit,
            optionalNumber(row.baseline),
            optionalNumber(row.ratio()),
            row.target,
            verdict(row.met)};
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
            continue;
        }
        quoted += c;
    }
    return quoted + '"';
}

std::string jsonNumber(double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

void Report::print(std::ostream& out) const {
    // The headings are the table's first line, so they count towards the column widths too.
    std::vector<Cells> table{{"scenario", "metric", "value", "unit", "baseline", "ratio", "target", "met"}};
    for (const auto& row : rows) table.push_back(cellsOf(row));
    std::array<std::size_t, 8> widths{};
    for (const auto& cells : table)
        for (std::size_t column = 0; column < cells.size(); ++column)
            widths[column] = std::max(widths[column], cells[column].size());
    for (std::size_t line = 0; line < table.size(); ++line) {
        std::string text;
        for (std::size_t column = 0; column < widths.size(); ++column) {
            const auto& cell = table[line][column];
            // Figures line up on the right, words on the left.
            const bool numeric = column == 2 || column == 4 || column == 5;
            // Cannot underflow, as the width is the largest cell size of that column.
            const std::string pad(widths[column] - cell.size(), ' ');
            text += numeric ? pad + cell : cell + pad;
            if (column + 1 < widths.size()) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
        // The rule is as long as the heading line after its trailing blanks are cut.
        if (line == 0) out << std::string(text.size(), '-') << '\n';
    }
    if (!notes.empty()) out << '\n';
    for (const auto& [scenario, text] : notes) out << scenario << ": " << text << '\n';
}

void Report::writeJson(const std::string& path, bool quick) const {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "{\n  \"quick\": " << (quick ? "true" : "false") << ",\n  \"rows\": [";
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        // The comma goes before every row but the first, because JSON allows none after the last.
        out << (index ? ",\n" : "\n") << "    {\"scenario\": " << jsonString(row.scenario)
            << ", \"metric\": " << jsonString(row.metric) << ", \"value\": " << jsonNumber(row.value)
            << ", \"unit\": " << jsonString(row.unit);
        // Keys for figures a row does not have are left out rather than written as null, so a
        // reader must expect them to be absent.
        if (row.baseline) out << ", \"baseline\": " << jsonNumber(*row.baseline);
        if (row.ratio()) out << ", \"ratio\": " << jsonNumber(*row.ratio());
        if (!row.target.empty()) out << ", \"target\": " << jsonString(row.target);
        if (row.met) out << ", \"met\": " << (*row.met ? "true" : "false");
        out << '}';
    }
    out << "\n  ],\n  \"notes\": [";
    for (std::size_t index = 0; index < notes.size(); ++index)
        out << (index ? ",\n" : "\n") << "    {\"scenario\": " << jsonString(notes[index].first)
            << ", \"text\": " << jsonString(notes[index].second) << '}';
    out << "\n  ]\n}\n";
    if (!out) throw std::runtime_error("cannot write " + path);
}
