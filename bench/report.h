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
    bool isTime = false;             // a time, whose ratio is the floor's over the server's
    std::string target;              // empty when the figure has none
    std::optional<bool> met;

    // The server's figure over the floor's; for a time, the floor's over the
    // server's: the server's speed as a share of the floor's.
    std::optional<double> ratio() const;
    Row& against(double floor);
    Row& againstTime(double floorTime);
    Row& goal(std::string text, bool reached);
    // A target on the ratio: at least, or at most, `factor`.
    Row& ratioAtLeast(double factor);
    Row& ratioAtMost(double factor);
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
