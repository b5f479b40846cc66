// pizarra-bench: load generator and measurements for the pizarra server.
#include <csignal>
#include <iostream>
#include <utility>

#include "Limits.h"
#include "Server.h"
#include "options.h"
#include "report.h"
#include "scenarios.h"
#include "stats.h"

namespace {

using Scenario = void (*)(Lab&, Report&);

// The scenarios run in the order of this table, whatever order --only names them in. Every name
// must also stand in scenarioNames in options.cpp, since --only is checked against that list and
// refuses a name found only here.
constexpr std::pair<const char*, Scenario> scenarios[] = {
    {"handover", runHandover},
    {"replay", runReplay},
    {"ingest", runIngest},
    {"fanout", runFanout},
    {"footprint", runFootprint},
    {"storm", runStorm},
    {"scaling", runScaling},
    {"fullhouse", runFullHouse},
    {"burst", runBurst},
    {"zerocopy", runZeroCopy},
    {"stream-replay", runStreamReplay},
    {"stream-ingest", runStreamIngest},
    {"stream-fanout", runStreamFanout},
    {"stream-footprint", runStreamFootprint},
    {"stream-failover", runStreamFailover},
};

// Runs the wanted scenarios one after another on a single Lab and Report. An exception from a
// scenario leaves through here to main, so the rows gathered until then are neither printed nor
// written as JSON.
int run(const Options& options) {
    Lab lab(options);
    Report report;
    const auto start = Clock::now();
    for (const auto& [name, scenario] : scenarios) {
        if (!options.wants(name)) continue;
        const auto begun = Clock::now();
        note(std::string(name) + "...");
        scenario(lab, report);
        note(std::string(name) + " done in " + std::to_string(secondsBetween(begun, Clock::now())) + " s");
    }
    report.print(std::cout);
    // Adding 0.5 before the cast rounds to the nearest second: 12.6 becomes 13.1 and prints as 13.
    std::cout << "\n"
              << (options.quick ? "quick" : "full")
              << " run: " << static_cast<int>(secondsBetween(start, Clock::now()) + 0.5) << " s\n";
    if (!options.json.empty()) report.writeJson(options.json, options.quick);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A server that drops a client must not kill the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    try {
        bool help = false;
        const Options options = parseOptions(argc, argv, help);
        if (help) {
            printUsage();
            return 0;
        }
        Server::use(serversBenched(options.server));
        return run(options);
    } catch (const std::invalid_argument& error) {
        // std::invalid_argument is itself a std::exception, so this handler has to come first. Bad
        // usage then exits with 2 and any other failure with 1.
        std::cerr << "pizarra-bench: " << error.what() << "\n(see --help)\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "pizarra-bench: " << error.what() << '\n';
        return 1;
    }
}
