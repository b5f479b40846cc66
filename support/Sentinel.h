// A real redis-sentinel for the tests and the benchmark: on a free loopback
// port, its configuration (which it rewrites) in a temporary directory of
// its own, stopped by its pid.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ChildProcess.h"
#include "TempDir.h"

struct SentinelOptions {
    std::string master = "pizarra";  // the name the primary is known by
    std::uint16_t primaryPort = 0;   // on 127.0.0.1
    int quorum = 2;
    int downAfterMs = 1000;
    int failoverTimeoutMs = 10000;
    std::string password;  // requirepass of the sentinel itself, when not empty
};

class Sentinel {
public:
    // Where redis-sentinel is, empty when it is not installed.
    static std::string program();

    // Starts it and waits until it answers. Throws std::runtime_error.
    explicit Sentinel(SentinelOptions options);
    ~Sentinel();
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;

    std::uint16_t port() const { return listenPort; }
    pid_t pid() const { return process.pid(); }
    // One command, the reply as text, as RedisServer::command gives it.
    std::string command(const std::vector<std::string>& arguments) const;
    // A field of SENTINEL MASTER for the primary ("num-other-sentinels").
    std::string masterField(std::string_view name) const;

private:
    std::vector<std::string> argvFor(std::uint16_t port) const;

    SentinelOptions options;
    TempDir dir{"pizarra-sentinel-"};
    ChildProcess process;
    std::uint16_t listenPort = 0;
};

// Sentinels that watch the primary of `options`, started together.
class Sentinels {
public:
    Sentinels(const SentinelOptions& options, std::size_t count);

    // Whether each knows the others and `replicas` replicas within `limit`:
    // they learn of each other through the primary, every two seconds.
    bool agree(std::size_t replicas, std::chrono::milliseconds limit) const;
    // "127.0.0.1:P,127.0.0.1:Q,...", as a board's URL lists them.
    std::string addresses() const;

    Sentinel& operator[](std::size_t i) { return *all[i]; }
    const Sentinel& operator[](std::size_t i) const { return *all[i]; }
    // Stops the `i`th, and the others move up.
    void stop(std::size_t i) { all.erase(all.begin() + static_cast<std::ptrdiff_t>(i)); }

private:
    std::vector<std::unique_ptr<Sentinel>> all;
};

// A subscription to +switch-master on one sentinel, as an operator's
// redis-cli would watch it.
class SwitchWatch {
public:
    // Subscribed when it returns. Throws std::runtime_error.
    explicit SwitchWatch(std::uint16_t sentinelPort);
    ~SwitchWatch();
    SwitchWatch(const SwitchWatch&) = delete;
    SwitchWatch& operator=(const SwitchWatch&) = delete;

    struct Switch {
        std::chrono::steady_clock::time_point seen;
        std::string message;  // "<master> <old ip> <old port> <new ip> <new port>"
    };
    // The next announcement, within `limit`.
    std::optional<Switch> next(std::chrono::milliseconds limit);

private:
    struct redisContext* context = nullptr;
};
