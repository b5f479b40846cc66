/*
 * Measures spans of time, reduces repeated timings and samples to a few figures, and reports
 * progress on stderr, apart from results.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <iostream>

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

namespace {

// Takes a measured sample, without interpolating: of 10 samples, 0.50 gives rank 5 and 0.99 gives
// ceil(9.9) = 10, the largest. `sorted` must be ascending and not empty, or the clamp has no valid
// range.
double nearestRank(const std::vector<double>& sorted, double fraction) {
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Summary summarize(std::vector<double> samples) {
    Summary summary;
    // No samples give a summary of zeros, told apart by its count.
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    summary.count = samples.size();
    summary.p50 = nearestRank(samples, 0.50);
    summary.p99 = nearestRank(samples, 0.99);
    summary.max = samples.back();
    return summary;
}

std::vector<double> bestOf(std::size_t repeats, const std::vector<std::function<double()>>& timings) {
    std::vector<double> best(timings.size(), HUGE_VAL);
    // At least one round is run even for zero repeats, so the infinite starting values get
    // compared with a real timing.
    for (std::size_t repeat = 0; repeat < std::max<std::size_t>(repeats, 1); ++repeat)
        for (std::size_t index = 0; index < timings.size(); ++index)
            best[index] = std::min(best[index], timings[index]());
    return best;
}

// The interval starts at construction, so work done within a second prints nothing.
Progress::Progress(std::string what, std::size_t total) : what(std::move(what)), total(total), last(Clock::now()) {}

void Progress::update(std::size_t done) {
    const auto now = Clock::now();
    if (now - last < std::chrono::seconds(1)) return;
    last = now;
    std::cerr << "bench: " << what << ' ' << done << '/' << total << '\n';
}

void note(const std::string& text) { std::cerr << "bench: " << text << '\n'; }
