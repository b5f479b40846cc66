// Helpers for tests that run the real server and talk to it over 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "ChildProcess.h"
#include "Sanitizers.h"
#include "LineClient.h"
#include "Loopback.h"
#include "Proc.h"
#include "TempDir.h"
#include "Text.h"
#include "console_lines.h"

using namespace std::chrono_literals;

// How much more memory the server takes when it is built, like the tests,
// with a sanitizer: bounds on its resident memory are scaled by it.
inline constexpr long sanitizerMemoryFactor = sanitizedBuild ? 8 : 1;
using Millis = std::chrono::milliseconds;

// Joins text pieces left to right (operator+ on a temporary trips a false
// -Wrestrict in g++ 12).
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string text;
    (text.append(parts), ...);
    return text;
}

// A string literal with every byte, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view contents);
std::size_t countOf(std::string_view haystack, std::string_view needle);
// Console output without the accept loop's own lines, which may fall
// anywhere between a session's lines.
std::string sessionLines(std::string_view out);

// Polls `condition` every few milliseconds for at most `limit`.
template <typename Condition>
bool eventually(Condition condition, Millis limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The server binary running in its own directory, its output kept in files
// there; killed on destruction, and a test fails if it reported a fault.
class Server {
public:
    // Runs the binary with `args` in `cwd` and returns at once.
    // A `fileSizeLimit` above 0 caps the files it may write (RLIMIT_FSIZE).
    Server(const std::filesystem::path& cwd, const std::vector<std::string>& args, long fileSizeLimit = 0);
    // The same with options of its own, from optionsIn(cwd).
    Server(const ChildOptions& options, const std::vector<std::string>& args);
    // Runs in `cwd`, its output in files there.
    static ChildOptions optionsIn(const std::filesystem::path& cwd, long fileSizeLimit = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts on a free port with the board file `board` and waits until it
    // listens (retrying when another process took the port meanwhile).
    static std::unique_ptr<Server> listening(const std::filesystem::path& cwd, const std::string& board,
                                             long fileSizeLimit = 0);
    // The same with options of its own; standard output must go to a file.
    static std::unique_ptr<Server> listening(const ChildOptions& options, const std::string& board);

    std::string out() const;  // standard output so far
    std::string err() const;
    // Waits until standard output holds `needle` at least `times` times.
    bool waitFor(std::string_view needle, std::size_t times = 1, Millis limit = 5s) const;
    // The exit status, or nothing if it is still running after `limit`.
    std::optional<int> waitExit(Millis limit = 5s) { return process.waitExit(limit); }
    bool running() { return process.running(); }
    pid_t pid() const { return process.pid(); }
    std::uint16_t port() const { return listenPort; }  // for a server started listening

private:
    Server(const ChildOptions& options, Launched launched);

    ChildOptions options;  // where its output goes
    ChildProcess process;
    std::uint16_t listenPort = 0;
};

// What /proc shows of a running process.
struct Activity {
    long switches = 0;  // context switches of all its threads
    long cpuTicks = 0;  // user and system time, in 1/100 s
};
Activity activityOf(pid_t pid);
