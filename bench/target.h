// The server under test: one the benchmark starts, fresh for each scenario,
// or one already running that the command line points at.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ChildProcess.h"
#include "LineClient.h"
#include "Loopback.h"
#include "Server.h"
#include "TempDir.h"
#include "options.h"
#include "stats.h"

// A program of ours listening on a free loopback port, its output thrown
// away unless `options` say where; listening means a connect succeeds.
Launched launchProbed(const ArgvForPort& argvFor, const std::string& what, const ChildOptions& options = {});

// The servers of ours the benchmark starts: `binary`, seen listening when a
// connect succeeds, so that a start-up runs from fork to the first accepted
// connection.
ServerProgram serversBenched(const std::string& binary);

class Lab {
public:
    explicit Lab(const Options& options) : options(options) {}

    // Ours: a new server on a new board file of `lines` lines of `lineBytes`
    // bytes each (LF included). Not ours: the running one, as it is.
    std::unique_ptr<Server> server(const std::string& name, std::size_t lines, std::size_t lineBytes = 40);
    // A new server of ours on the board file `board`, as it is. Its console
    // goes to a file in the workspace, as an operator's console file would.
    std::unique_ptr<Server> serverOn(const std::string& name, const std::string& board);
    const TempDir& workspace() const { return scratch; }

    const Options& options;

private:
    TempDir scratch{"pizarra-bench-"};
};

// Line `index` of a synthetic board: `bytes - 1` printable bytes.
std::string syntheticLine(std::size_t index, std::size_t bytes);
// `lines` lines of `lineBytes` bytes each, `end` included.
void writeBoard(const std::string& path, std::size_t lines, std::size_t lineBytes, std::string_view end = "\n");
