// The one table of a run, and the same figures as JSON.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct Row {
    std::string scenario;
    std::string metric;
    double value = 0;
    std::string unit;
    std::optional<double> baseline;  // the same measure for the floor, in the same unit
    std::string target;              // empty when the figure has none
    std::optional<bool> met;

    std::optional<double> ratio() const;
    Row& against(double floor);
    Row& goal(std::string text, bool reached);
};

class Report {
public:
    Row& add(std::string scenario, std::string metric, double value, std::string unit);
    void note(std::string scenario, std::string text);
    void print(std::ostream& out) const;
    void writeJson(const std::string& path, bool quick) const;

private:
    std::vector<Row> rows;
    std::vector<std::pair<std::string, std::string>> notes;
};
