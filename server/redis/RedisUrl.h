// Where a board kept in Redis lives, as a redis://, redis+unix:// or
// redis+sentinel:// URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A host and a port, as messages name them: host:port, or [v6]:port.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;

    std::string text() const;
    bool operator==(const HostPort&) const = default;
};

// redis://[user@]host[:port]/<key>[?options],
// redis+unix://[user@]/<socket path>?key=<key>[&options] or
// redis+sentinel://[user@]host[:port][,host[:port]...]/<master>/<key>[?options];
// the options are db=N, password-file=PATH, timeout=MS and wait=N, and for
// Sentinel sentinel-password-file=PATH. Passwords are never part of the
// URL: they are read from their files.
struct RedisUrl {
    static constexpr std::uint16_t defaultPort = 6379;
    static constexpr std::uint16_t defaultSentinelPort = 26379;
    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    std::string host;  // a name or an address, IPv6 without its brackets; empty for a socket
    std::uint16_t port = defaultPort;
    std::string socketPath;  // the Unix socket form
    std::string user;        // empty: Redis's default user
    std::string key;
    int db = 0;
    std::string passwordFile;                            // empty: no password
    std::chrono::milliseconds timeout = defaultTimeout;  // of every operation
    int wait = 0;  // replicas that must have each batch before it counts as stored; 0: none
    // The Sentinel form: the sentinels to ask, in order, for the primary
    // they know by `masterName`; host and port are then the primary's, once
    // known.
    std::vector<HostPort> sentinels;
    std::string masterName;
    std::string sentinelPasswordFile;  // empty: the sentinels take no password

    bool overUnixSocket() const { return !socketPath.empty(); }
    bool viaSentinel() const { return !sentinels.empty(); }
    // Where it goes, as messages name it: host:port, [v6]:port or the
    // socket's path; for the Sentinel form before the primary is known,
    // the master's name.
    std::string endpoint() const;
};

// Whether `board` is meant as a Redis URL: it starts with "redis:",
// "redis+unix:" or "redis+sentinel:", in any case. A file with such a name
// is given as ./redis:...
bool looksLikeRedisUrl(std::string_view board);

// Throws std::invalid_argument saying what is wrong with `url`.
RedisUrl parseRedisUrl(std::string_view url);

// The password in `url.passwordFile`, without the line end that ends the
// file; empty when there is no such file to read. Throws IOError.
std::string readPassword(const RedisUrl& url);
// The same for any such file: the sentinels' password.
std::string readPasswordFile(const std::string& path);
