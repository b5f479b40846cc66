// The command line of pizarra-bench.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

struct Sizes {
    std::size_t handoverClients = 5000;
    std::size_t replayLines = 1'000'000;
    std::size_t replayRepeats = 3;
    std::size_t ingestFigures = 200'000;  // for each client count
    std::size_t fanoutClients = 999;
    std::size_t fanoutRounds = 10;
    std::size_t footprintClients = 1000;
    double footprintSeconds = 5;
    std::size_t startupRuns = 5;
    std::size_t stormClients = 1000;
    std::size_t stormLines = 100'000;
    std::vector<std::size_t> scalingLines{10'000, 100'000, 1'000'000, 10'000'000};  // ascending
    std::vector<std::size_t> scalingClients{0, 250, 500, 1000};                     // ascending
    std::size_t houseClients = 1000;
    double houseSeconds = 10;
    std::size_t burstClients = 1000;
    std::size_t zeroCopyLines = 25'000'000;  // 1 GB of 40-byte lines, to one client
    std::size_t zeroCopyClients = 100;
    std::size_t zeroCopyManyLines = 2'500'000;  // 100 MB to each of them
};

struct Options {
    bool quick = false;
    std::string server = PIZARRA_SERVER_PATH;
    std::string host;  // set: use the server running there
    std::uint16_t port = 0;
    std::string board;  // that server's board file, when known
    pid_t pid = -1;     // that server's process, when known
    std::string json;
    std::set<std::string> only;
    Sizes sizes;

    bool external() const { return !host.empty(); }
    bool wants(const std::string& scenario) const { return only.empty() || only.count(scenario) > 0; }
};

extern const char* const scenarioNames[15];

// Throws std::invalid_argument on a bad command line; sets `help` for --help.
Options parseOptions(int argc, char** argv, bool& help);
void printUsage();
