/*
 * Runs the server binary as a child process, reads what it prints from files and passes on
 * sanitizer reports when it stops. Server::use has to come before any start, as it sets the
 * program that all Server objects share. The constructors launch with given arguments and do not
 * wait, listening() returns a server seen to accept its port, and elsewhere() describes one that
 * this object did not start.
 */
#include "Server.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "Eventually.h"
#include "Files.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

// Set once by main before the first start, read only afterwards.
ServerProgram program;

const std::string& binary() {
    if (program.binary.empty()) throw std::logic_error("no server binary: Server::use was not called");
    return program.binary;
}

std::vector<std::string> argvOf(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool holdsFault(const std::string& errors) {
    // Texts that the sanitizers put in their reports; "runtime error:" is how
    // UndefinedBehaviorSanitizer marks its own.
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"})
        if (errors.find(report) != std::string::npos) return true;
    return false;
}

}  // namespace

void Server::use(ServerProgram chosen) { program = std::move(chosen); }

Server::Server(const fs::path& cwd, const std::vector<std::string>& args, long fileSizeLimit)
    : Server(optionsIn(cwd, fileSizeLimit), args) {}

Server::Server(const ChildOptions& options, const std::vector<std::string>& args)
    : options(options), process(argvOf(args), options), id(process.pid()) {
    // With any other number of arguments `where` and `boardFile` keep their defaults. atoi gives 0
    // for text that is no number, so such a port does not throw here.
    if (args.size() != 2) return;  // not a port and a board
    where = loopback(static_cast<std::uint16_t>(std::atoi(args[0].c_str())));
    boardFile = args[1];
}

ChildOptions Server::optionsIn(const fs::path& cwd, long fileSizeLimit) {
    ChildOptions options;
    options.workingDirectory = cwd;
    options.outFile = cwd / ".server-stdout";
    options.errFile = cwd / ".server-stderr";
    options.fileSizeLimit = fileSizeLimit;
    return options;
}

Server::~Server() { stop(); }

std::unique_ptr<Server> Server::listening(const fs::path& cwd, const std::string& board, long fileSizeLimit) {
    return listening(optionsIn(cwd, fileSizeLimit), board);
}

std::unique_ptr<Server> Server::listening(const ChildOptions& options, const std::string& board) {
    if (!program.listens) throw std::logic_error("Server::use names no way to see a server listening");
    Launched launched = launchListening(
        [&](std::uint16_t port) {
            return argvOf({std::to_string(port), board});
        },
        options, [&](ChildProcess& child, std::uint16_t port) { return program.listens(child, port, options); },
        "the server " + binary());
    std::unique_ptr<Server> server(new Server);
    // Kept because out() and err() find their files through these options.
    server->options = options;
    server->process = std::move(launched.process);
    server->where = loopback(launched.port);
    server->id = server->process.pid();
    server->boardFile = board;
    server->startupTime = launched.startup;
    server->earlierOut = std::move(launched.earlierOut);
    return server;
}

std::unique_ptr<Server> Server::elsewhere(const Endpoint& endpoint, pid_t pid, const std::string& board) {
    std::unique_ptr<Server> server(new Server);
    server->where = endpoint;
    // The pid is only recorded, never given to `process`, so stop() and the destructor do not
    // signal it.
    server->id = pid;
    server->boardFile = board;
    return server;
}

std::string Server::out() const { return readFile(options.outFile); }
std::string Server::outOfEveryStart() const { return earlierOut + out(); }
std::string Server::err() const { return readFile(options.errFile); }

bool Server::waitFor(std::string_view needle, std::size_t times, Millis limit) const {
    // Reads the whole file again on each try and counts from its start, so waiting for a second
    // occurrence takes `times` = 2, not another call with 1.
    return eventually([&] { return countOf(out(), needle) >= times; }, limit);
}

void Server::stop() {
    if (process.pid() < 0 || stopped) return;
    // Set before the steps below, so that the destructor, coming after an explicit stop(), does
    // not report the same fault twice.
    stopped = true;
    // Comes before err() is read, because some reports, such as those of leaks, are written only
    // as the process exits.
    process.stop();
    if (!program.reportFault) return;
    if (const std::string errors = err(); holdsFault(errors)) program.reportFault(errors);
}
