// Time keeping, sample summaries and progress lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to);
double millisecondsBetween(Clock::time_point from, Clock::time_point to);

// Nearest-rank summary of a set of samples.
struct Summary {
    std::size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Summary summarize(std::vector<double> samples);

// The least of `repeats` results of each timing, the timings taken in turn
// within each repeat, so that a busy spell of the machine falls on all of
// them alike.
std::vector<double> bestOf(std::size_t repeats, const std::vector<std::function<double()>>& timings);

// Prints "bench: <what> <done>/<total>" on stderr at most once a second, so
// that a long run shows it is alive without flooding the terminal.
class Progress {
public:
    Progress(std::string what, std::size_t total);
    void update(std::size_t done);

private:
    std::string what;
    std::size_t total;
    Clock::time_point last;
};

void note(const std::string& text);  // one line on stderr
