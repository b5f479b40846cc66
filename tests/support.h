// Helpers for tests that run the real server and talk to it over 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "Fd.h"
#include "LineWriter.h"

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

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
// A port that was free a moment ago.
int freePort();
bool portIsFree(int port);

// The server binary running in its own directory; killed on destruction.
class Server {
public:
    // Runs the binary with `args` in `cwd` and returns at once.
    // A `fileSizeLimit` above 0 caps the files it may write (RLIMIT_FSIZE).
    Server(const std::filesystem::path& cwd, const std::vector<std::string>& args,
           long fileSizeLimit = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts on a free port with the board file `board` and waits until it
    // listens (retrying when another process took the port meanwhile).
    static std::unique_ptr<Server> listening(const std::filesystem::path& cwd,
                                             const std::string& board, long fileSizeLimit = 0);

    std::string out() const;  // standard output so far
    std::string err() const;
    // Waits until standard output holds `needle` at least `times` times.
    bool waitFor(std::string_view needle, std::size_t times = 1, Millis limit = 5s) const;
    // The exit status, or nothing if it is still running after `limit`.
    std::optional<int> waitExit(Millis limit = 5s);
    bool running();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }

private:
    std::filesystem::path outFile_, errFile_;
    pid_t pid_ = -1;
    int port_ = -1;
    std::optional<int> status_;
};

// One client connection to 127.0.0.1.
class Client {
public:
    explicit Client(int port);
    explicit Client(Fd connected) : fd_(std::move(connected)) {}
    static Client greeted(int port);

    void send(std::string_view bytes);
    void greet() { send("hola servidor pizarra\n"); }
    // The next LF-terminated line without its LF, or nothing within `limit`.
    std::optional<std::string> readLine(Millis limit = 3s);
    // Every byte that arrives within `window`.
    std::string readFor(Millis window);
    // True when the server closed the connection within `limit` without
    // sending a single byte.
    bool closedWithoutData(Millis limit = 3s);
    // Aborts the connection with a reset instead of a normal close.
    void reset();
    void shutdownWrite();
    bool ended() const { return ended_; }  // the server closed its side
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    std::string pending_;
    bool ended_ = false;
};

// What /proc shows of a running process.
struct Activity {
    long switches = 0;  // context switches of all its threads
    long cpuTicks = 0;  // user and system time, in 1/100 s
};
Activity activityOf(pid_t pid);
long residentKiB(pid_t pid);  // VmRSS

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

inline constexpr std::string_view kListening = "Esperando peticion...\n";
inline constexpr std::string_view kGreeting = "hola servidor pizarra";
