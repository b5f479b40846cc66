/*
 * Turns the command line into an Options value and prints the usage text. Parsing takes two steps:
 * the loop in parseOptions stores the general options at once but only collects the size options,
 * and applySize puts these on top of the full or quick sizes once it is known which set applies.
 * Bad input is reported by throwing std::invalid_argument, which main turns into a message and
 * exit code 2.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

// The names --only accepts. They have to match the table in main.cpp, because a name found only
// here would pass the check and run nothing. The bound is written out, so it must change along
// with the list: an entry left without a name would be a null pointer, which scenarioList would
// compare with a string.
const char* const scenarioNames[15] = {
    "handover",      "replay",           "ingest",         "fanout",   "footprint",     "storm",
    "scaling",       "fullhouse",        "burst",          "zerocopy", "stream-replay", "stream-ingest",
    "stream-fanout", "stream-footprint", "stream-failover"};

namespace {

// Only the fields set here differ from a full run; the others, such as replayRepeats and
// footprintClients, keep the defaults of Sizes.
Sizes quickSizes() {
    Sizes sizes;
    sizes.handoverClients = 200;
    sizes.replayLines = 100'000;
    sizes.ingestFigures = 10'000;
    sizes.fanoutClients = 100;
    sizes.fanoutRounds = 3;
    sizes.footprintSeconds = 1;
    sizes.startupRuns = 3;
    sizes.stormClients = 100;
    sizes.stormLines = 10'000;
    sizes.scalingLines = {1'000, 10'000, 100'000};
    sizes.scalingClients = {0, 25, 50, 100};
    sizes.houseClients = 100;
    sizes.houseSeconds = 2;
    sizes.burstClients = 100;
    sizes.zeroCopyLines = 100'000;
    sizes.zeroCopyClients = 10;
    sizes.zeroCopyManyLines = 10'000;
    return sizes;
}

// Accepts plain decimal digits for a value above zero, and nothing else. from_chars skips no
// blanks and takes no sign for an unsigned type, and a number too large for std::size_t comes back
// as an error. For "12x" it stops at the x, so end is not the end of the text and the value is
// refused.
std::size_t count(std::string_view option, const std::string& text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        throw std::invalid_argument(std::string(option) + " needs a positive integer, not '" + text + "'");
    return value;
}

// A comma-separated list of counts, 0 allowed or not, sorted.
std::vector<std::size_t> countList(std::string_view option, const std::string& text, bool zero) {
    std::vector<std::size_t> counts;
    std::istringstream parts(text);
    // Only the exact text "0" passes as zero; "00" goes to count and is refused. An empty part, as
    // in "1,,2", is refused too, but a comma at the very end is accepted because getline yields no
    // part after it.
    for (std::string part; std::getline(parts, part, ',');)
        counts.push_back(zero && part == "0" ? 0 : count(option, part));
    if (counts.empty()) throw std::invalid_argument(std::string(option) + " needs at least one count");
    // Duplicates stay: "50,10,10" becomes 10, 10, 50.
    std::sort(counts.begin(), counts.end());
    return counts;
}

// The result is a set, so a name given twice counts once and the order typed is lost. An empty
// text gives an empty set, not an error.
std::set<std::string> scenarioList(const std::string& text) {
    std::set<std::string> names;
    std::istringstream parts(text);
    std::string name;
    while (std::getline(parts, name, ',')) {
        if (std::find(std::begin(scenarioNames), std::end(scenarioNames), name) == std::end(scenarioNames))
            throw std::invalid_argument("unknown scenario '" + name + "'");
        names.insert(name);
    }
    return names;
}

// Size options apply after --quick, wherever they stand on the line.
struct SizeOverride {
    // The option as typed, dashes included, since applySize compares it whole and count quotes it
    // in its messages.
    std::string option;
    std::string value;
};

// Sets the one field that belongs to the option. Client counts with an upper limit are lowered to
// it without a message, so --storm-clients 5000 runs with 1000. An option that matches no branch
// is reported here as unknown, because parseOptions passes on whatever it does not recognise.
void applySize(Sizes& sizes, const SizeOverride& size) {
    const auto& [option, value] = size;
    if (option == "--handover-clients")
        sizes.handoverClients = count(option, value);
    else if (option == "--replay-lines")
        sizes.replayLines = count(option, value);
    else if (option == "--replay-repeats")
        sizes.replayRepeats = count(option, value);
    else if (option == "--ingest-figures")
        sizes.ingestFigures = count(option, value);
    else if (option == "--fanout-clients")
        sizes.fanoutClients = std::min<std::size_t>(count(option, value), 999);
    else if (option == "--fanout-rounds")
        sizes.fanoutRounds = count(option, value);
    else if (option == "--footprint-clients")
        sizes.footprintClients = std::min<std::size_t>(count(option, value), 1000);
    else if (option == "--footprint-seconds")
        sizes.footprintSeconds = static_cast<double>(count(option, value));
    else if (option == "--startup-runs")
        sizes.startupRuns = count(option, value);
    else if (option == "--storm-clients")
        sizes.stormClients = std::min<std::size_t>(count(option, value), 1000);
    else if (option == "--storm-lines")
        sizes.stormLines = count(option, value);
    else if (option == "--house-clients")
        sizes.houseClients = std::min<std::size_t>(count(option, value), 1000);
    else if (option == "--house-seconds")
        sizes.houseSeconds = static_cast<double>(count(option, value));
    else if (option == "--burst-clients")
        sizes.burstClients = std::min<std::size_t>(count(option, value), 1000);
    else if (option == "--zerocopy-lines")
        sizes.zeroCopyLines = count(option, value);
    else if (option == "--zerocopy-clients")
        sizes.zeroCopyClients = std::min<std::size_t>(count(option, value), 999);
    else if (option == "--zerocopy-many-lines")
        sizes.zeroCopyManyLines = count(option, value);
    else if (option == "--scaling-lines")
        sizes.scalingLines = countList(option, value, false);
    else if (option == "--scaling-clients") {
        sizes.scalingClients = countList(option, value, true);
        // Lowering after the sort keeps the order but can make entries equal: 500, 2000, 3000
        // becomes 500, 1000, 1000.
        for (auto& clients : sizes.scalingClients) clients = std::min<std::size_t>(clients, 1000);
    } else
        throw std::invalid_argument("unknown option " + option);
}

}  // namespace

// Help does not end the parsing: a wrong option elsewhere on the line still throws, and main then
// prints the error instead of the usage.
Options parseOptions(int argc, char** argv, bool& help) {
    Options options;
    std::vector<SizeOverride> sizes;
    help = false;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // Takes the next argument and moves index past it, so the loop does not read the value as
        // an option. It must be called at most once per option. An unknown option takes a value as
        // well, so as the last argument it is reported as needing one, not as unknown.
        auto value = [&]() -> std::string {
            if (index + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++index];
        };
        if (option == "--help" || option == "-h")
            help = true;
        else if (option == "--quick")
            options.quick = true;
        else if (option == "--server")
            options.server = value();
        else if (option == "--host")
            options.host = value();
        else if (option == "--port")
            options.port = static_cast<std::uint16_t>(std::min<std::size_t>(count(option, value()), 65535));
        else if (option == "--board")
            options.board = value();
        else if (option == "--pid")
            options.pid = static_cast<pid_t>(count(option, value()));
        else if (option == "--json")
            options.json = value();
        else if (option == "--only")
            options.only = scenarioList(value());
        else
            sizes.push_back({option, value()});
    }
    if (options.quick) options.sizes = quickSizes();
    for (const auto& size : sizes) applySize(options.sizes, size);
    // Port 0 can stand for "not given" because count refuses 0. A port alone is completed with the
    // loopback address, while a host alone is an error, as there is no port to assume.
    if (options.port != 0 && options.host.empty()) options.host = "127.0.0.1";
    if (!options.host.empty() && options.port == 0) throw std::invalid_argument("--host needs --port");
    return options;
}

// The scenario names and limits in this text are copies of those in scenarioNames and applySize,
// and nothing checks that they agree, so a change there has to be repeated here.
void printUsage() {
    std::cout <<
        R"(Usage: pizarra-bench [options]
Starts the server on a free loopback port (a fresh one for each scenario, on a
board in a temporary directory), runs the scenarios and prints one table.

  --quick               small sizes: the whole run takes seconds
  --only NAME[,NAME]    handover, replay, ingest, fanout, footprint, storm,
                        scaling, fullhouse, burst, zerocopy,
                        stream-replay, stream-ingest,
                        stream-fanout, stream-footprint (these four start
                        a redis-server of their own), stream-failover (a
                        primary, a replica and three redis-sentinel; not
                        in a --quick run unless named)
  --json FILE           also write the figures as JSON
  --server PATH         the server binary (default: the one of this build)
  --host ADDR --port N  use a server already running on a loopback address
  --board FILE          its board file (replay and ingest need it)
  --pid PID             its process (footprint needs it)
Sizes (the defaults are those of a full run, or of a quick one with --quick):
  --handover-clients N  --replay-lines N  --replay-repeats N
  --ingest-figures N    --fanout-clients N (at most 999)  --fanout-rounds N
  --footprint-clients N (at most 1000)  --footprint-seconds S  --startup-runs N
  --storm-clients N (at most 1000)  --storm-lines N
  --scaling-lines N[,N]  --scaling-clients N[,N] (each at most 1000)
  --house-clients N (at most 1000)  --house-seconds S  --burst-clients N
  --zerocopy-lines N  --zerocopy-clients N  --zerocopy-many-lines N
The server's console goes to a file in the temporary directory.
)";
}
