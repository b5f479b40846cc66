/*
 * Launches the server binary as a child process and judges its state from the output it leaves in
 * two hidden files in its working directory. Starting on a port goes through launchListening,
 * which gets an argv builder and a readiness check that polls the console file. The queries and
 * waits reread those files from the start on each call, so they see all output so far and keep no
 * read position. Destroying a Server stops the child and then searches its error output for
 * sanitizer reports.
 */
#include "support.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef PIZARRA_BIN
#error "PIZARRA_BIN must name the server binary"
#endif

namespace fs = std::filesystem;

// A file that can't be opened reads as empty, so polling may begin before the file exists.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const fs::path& file, std::string_view contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Matches don't overlap: "aa" in "aaaa" counts 2, at offsets 0 and 2. The needle must not be
// empty, or the search would never advance.
std::size_t countOf(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

namespace {

bool fromTheAcceptLoop(std::string_view line) {
    return line == cat(consoleLine::listening, "\n") || line == cat(consoleLine::accepted, "\n") ||
           line.starts_with(consoleLine::port) || line.starts_with(consoleLine::board) ||
           line == cat(consoleLine::workersReady, "\n");
}

}  // namespace

std::string sessionLines(std::string_view out) {
    std::string kept;
    for (const std::string_view line : splitLinesWithEnds(out))
        if (!fromTheAcceptLoop(line)) kept += line;
    return kept;
}

Activity activityOf(pid_t pid) { return {contextSwitches(pid), cpuTicks(pid)}; }

// ---- Server ----

namespace {

ChildOptions serverOptions(const fs::path& cwd, long fileSizeLimit) {
    ChildOptions options;
    options.workingDirectory = cwd;
    options.outFile = cwd / ".server-stdout";
    options.errFile = cwd / ".server-stderr";
    options.fileSizeLimit = fileSizeLimit;
    return options;
}

std::vector<std::string> serverArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PIZARRA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Waits until the console shows the server listening or giving up.
bool listensPerConsole(const fs::path& outFile, ChildProcess& child) {
    // The line end is part of the match, so a half-written line doesn't count as listening.
    const std::string listening = cat(consoleLine::listening, "\n");
    eventually(
        [&] {
            // A failed start or an exited child also ends the wait, rather than using up the 30 s.
            const std::string out = readFile(outFile);
            return out.find(listening) != std::string::npos ||
                   out.find(consoleLine::startFailed) != std::string::npos || !child.running();
        },
        30s);
    // The wait ends on failure too, so its result says nothing about success; the console is read
    // again to decide.
    return readFile(outFile).find(listening) != std::string::npos;
}

}  // namespace

Server::Server(const fs::path& cwd, const std::vector<std::string>& args, long fileSizeLimit)
    : options(serverOptions(cwd, fileSizeLimit)), process(serverArgv(args), options) {}

Server::Server(const ChildOptions& options, const std::vector<std::string>& args)
    : options(options), process(serverArgv(args), options) {
    // Only the two-argument form, port then board, sets the port; otherwise it stays 0.
    if (args.size() == 2) listenPort = static_cast<std::uint16_t>(std::atoi(args[0].c_str()));
}

ChildOptions Server::optionsIn(const fs::path& cwd, long fileSizeLimit) { return serverOptions(cwd, fileSizeLimit); }

Server::Server(const ChildOptions& options, Launched launched)
    : options(options), process(std::move(launched.process)), listenPort(launched.port) {}

Server::~Server() {
    // Stopping comes first, so that what the child writes while it ends is in the file before it
    // is read.
    process.stop();
    const std::string errors = err();
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"})
        if (errors.find(report) != std::string::npos) ADD_FAILURE() << "the server reported a fault:\n" << errors;
}

std::unique_ptr<Server> Server::listening(const fs::path& cwd, const std::string& board, long fileSizeLimit) {
    return listening(serverOptions(cwd, fileSizeLimit), board);
}

std::unique_ptr<Server> Server::listening(const ChildOptions& options, const std::string& board) {
    Launched launched = launchListening(
        [&](std::uint16_t port) {
            return serverArgv({std::to_string(port), board});
        },
        options, [&](ChildProcess& child, std::uint16_t) { return listensPerConsole(options.outFile, child); },
        "the server");
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<Server>(new Server(options, std::move(launched)));
}

std::string Server::out() const { return readFile(options.outFile); }
std::string Server::err() const { return readFile(options.errFile); }

// Counts from the start of the output, so a caller waiting for one more occurrence passes the
// earlier count plus one.
bool Server::waitFor(std::string_view needle, std::size_t times, Millis limit) const {
    return eventually([&] { return countOf(out(), needle) >= times; }, limit);
}
