// The server under test: one the benchmark starts, fresh for each scenario,
// or one already running that the command line points at.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net.h"
#include "options.h"
#include "process.h"

// A process of ours that listens on a loopback port.
struct Launched {
    ChildProcess process;
    std::uint16_t port = 0;
    double startupMs = 0;  // from fork to the first accepted connection
};

// Starts argvFor(port) on a free port until one start listens (a port taken
// meanwhile makes the process exit, and another port is tried).
Launched launchListening(const std::function<std::vector<std::string>(std::uint16_t)>& argvFor,
                         const std::string& what);

struct Server {
    Endpoint endpoint;
    pid_t pid = -1;                   // -1 when not known
    std::string board;                // empty when not known
    std::optional<double> startupMs;  // only for a server of ours
    ChildProcess process;             // empty for a server not ours
};

// A temporary directory, removed with all it holds.
class Workspace {
public:
    Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

class Lab {
public:
    explicit Lab(const Options& options) : options(options) {}

    // Ours: a new server on a new board file of `lines` lines of `lineBytes`
    // bytes each (LF included). Not ours: the running one, as it is.
    Server server(const std::string& name, std::size_t lines, std::size_t lineBytes = 40);
    const Workspace& workspace() const { return workspace_; }

    const Options& options;

private:
    Workspace workspace_;
};

// Line `index` of a synthetic board: `bytes - 1` printable bytes.
std::string syntheticLine(std::size_t index, std::size_t bytes);
void writeBoard(const std::string& path, std::size_t lines, std::size_t lineBytes);
