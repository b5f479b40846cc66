// A real redis-server for the tests and the benchmark: on a free loopback
// port, its files in a temporary directory of its own, stopped by its pid.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ChildProcess.h"
#include "TempDir.h"

struct redisReply;

struct RedisOptions {
    std::string password;     // requirepass, when not empty
    bool appendOnly = false;  // AOF with appendfsync always: a kill loses nothing acknowledged
    bool unixSocket = false;  // also listens on redis.sock in its directory
    // Elsewhere than on this host's loopback, as in a network namespace:
    // the command that runs redis-server (say, ip netns exec NAME), the
    // address it binds, where this process reaches it, and its port.
    std::vector<std::string> launcher;
    std::string bind = "127.0.0.1";
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free one
    // More of redis-server's options, as on its command line
    // ("--replicaof", "127.0.0.1", "6379").
    std::vector<std::string> more;
};

class RedisServer {
public:
    // Where redis-server is, empty when it is not installed.
    static std::string program();

    // Starts it and waits until it answers. Throws std::runtime_error.
    explicit RedisServer(RedisOptions options = {});
    // Continued first when paused, then killed.
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return listenPort; }
    pid_t pid() const { return process.pid(); }
    const std::filesystem::path& directory() const { return dir.path(); }
    std::filesystem::path socket() const { return dir / "redis.sock"; }
    // redis://<address>:<port>/<key>, with `query` (without its '?') when given.
    std::string url(std::string_view key, std::string_view query = "") const;

    // SIGSTOP and SIGCONT.
    void pause();
    void resume();
    // How the replica is doing with its primary: whether it has finished
    // its first copy and keeps the link up (INFO replication); false when it
    // cannot be asked.
    bool replicating() const;

    // SIGKILL, and a new one on the same port and files.
    void kill();
    void start();
    bool running() { return process.running(); }

    // One command on a connection of the caller's, the reply as text
    // (integers in decimal, arrays joined by a space, nil as "(nil)").
    std::string command(const std::vector<std::string>& arguments) const;
    struct Entry {
        std::string id;
        std::vector<std::pair<std::string, std::string>> fields;
        // The value of the first field named `name`, if any.
        const std::string* field(std::string_view name) const;
    };
    std::vector<Entry> entries(std::string_view key) const;
    // Every entry's `figura` field followed by LF, in the stream's order.
    std::string figures(std::string_view key) const;

private:
    void launch(std::uint16_t port);
    std::vector<std::string> argvFor(std::uint16_t port) const;

    RedisOptions options;
    TempDir dir{"pizarra-redis-"};
    ChildProcess process;
    std::uint16_t listenPort = 0;
    bool paused = false;
};
