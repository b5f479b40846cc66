// Where a board kept in Redis lives, as a redis:// or redis+unix:// URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// redis://[user@]host[:port]/<key>[?options] or
// redis+unix://[user@]/<socket path>?key=<key>[&options]; the options are
// db=N, password-file=PATH and timeout=MS. The password is never part of
// the URL: it is read from password-file.
struct RedisUrl {
    static constexpr std::uint16_t defaultPort = 6379;
    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    std::string host;  // a name or an address, IPv6 without its brackets; empty for a socket
    std::uint16_t port = defaultPort;
    std::string socketPath;  // the Unix socket form
    std::string user;        // empty: Redis's default user
    std::string key;
    int db = 0;
    std::string passwordFile;                            // empty: no password
    std::chrono::milliseconds timeout = defaultTimeout;  // of every operation

    bool overUnixSocket() const { return !socketPath.empty(); }
    // Where it goes, as messages name it: host:port, [v6]:port or the socket's path.
    std::string endpoint() const;
};

// Whether `board` is meant as a Redis URL: it starts with "redis:" or
// "redis+unix:", in any case. A file with such a name is given as ./redis:...
bool looksLikeRedisUrl(std::string_view board);

// Throws std::invalid_argument saying what is wrong with `url`.
RedisUrl parseRedisUrl(std::string_view url);

// The password in `url.passwordFile`, without the line end that ends the
// file; empty when there is no such file to read. Throws IOError.
std::string readPassword(const RedisUrl& url);
