// The server as the tests and the benchmark see it: the binary started here
// in a directory of its own, its output kept in files there, or one already
// running that the benchmark is pointed at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ChildProcess.h"
#include "Loopback.h"

// What the servers a program starts have in common. The program sets it
// once, in main, before its first start.
struct ServerProgram {
    std::string binary;
    // Whether a server just started on `port` with `options` listens (true)
    // or gave up, as when another process took the port meanwhile (false).
    std::function<bool(ChildProcess& child, std::uint16_t port, const ChildOptions& options)> listens;
    // Told the standard error of a stopped server of ours that holds a
    // sanitizer's report; nothing is told when empty.
    std::function<void(const std::string& errors)> reportFault;
};

class Server {
public:
    using Millis = std::chrono::milliseconds;

    static void use(ServerProgram program);

    // Runs the binary with `args` in `cwd` and returns at once.
    // A `fileSizeLimit` above 0 caps the files it may write (RLIMIT_FSIZE).
    Server(const std::filesystem::path& cwd, const std::vector<std::string>& args, long fileSizeLimit = 0);
    // The same with options of its own, from optionsIn(cwd).
    Server(const ChildOptions& options, const std::vector<std::string>& args);
    // Runs in `cwd`, its output in files there.
    static ChildOptions optionsIn(const std::filesystem::path& cwd, long fileSizeLimit = 0);
    // Stops a server of ours.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts on a free port with the board file `board` and waits until it
    // listens (retrying when another process took the port meanwhile).
    static std::unique_ptr<Server> listening(const std::filesystem::path& cwd, const std::string& board,
                                             long fileSizeLimit = 0);
    // The same with options of its own; its output goes where they say.
    static std::unique_ptr<Server> listening(const ChildOptions& options, const std::string& board);
    // A server not ours, already running at `endpoint`; `pid` is -1 and
    // `board` empty when not known.
    static std::unique_ptr<Server> elsewhere(const Endpoint& endpoint, pid_t pid, const std::string& board);

    std::string out() const;  // standard output so far
    // The same after what the starts that found the port taken wrote: a line
    // said once at start-up (a repair) is in it, whichever start said it.
    std::string outOfEveryStart() const;
    std::string err() const;
    // Waits until standard output holds `needle` at least `times` times.
    bool waitFor(std::string_view needle, std::size_t times = 1, Millis limit = std::chrono::seconds(5)) const;
    // The exit status, or nothing if it is still running after `limit`.
    std::optional<int> waitExit(Millis limit = std::chrono::seconds(5)) { return process.waitExit(limit); }
    bool running() { return process.running(); }
    // Kills a server of ours and tells the program of any fault it reported.
    void stop();

    pid_t pid() const { return id; }  // -1 when not known
    std::uint16_t port() const { return where.port; }
    const Endpoint& endpoint() const { return where; }
    const std::string& board() const { return boardFile; }  // empty when not known
    // From the start until it was seen listening, for a server started listening.
    std::optional<std::chrono::steady_clock::duration> startup() const { return startupTime; }

private:
    Server() = default;

    ChildOptions options;  // where its output goes
    ChildProcess process;  // empty for a server not ours
    Endpoint where;
    pid_t id = -1;
    std::string boardFile;
    std::optional<std::chrono::steady_clock::duration> startupTime;
    std::string earlierOut;  // of the starts that found the port taken
    bool stopped = false;
};
