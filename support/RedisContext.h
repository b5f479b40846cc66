// A bare hiredis connection, for the programs that talk to Redis without
// the server's time limits: the tests' redis-server and redis-sentinel, and
// the benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "redis/RedisConnection.h"

struct redisContext;
struct redisReply;

struct RedisContextDeleter {
    void operator()(redisContext* context) const noexcept;
};
using RedisContext = std::unique_ptr<redisContext, RedisContextDeleter>;

// Connected and, with a password, authenticated, each reply waited for at
// most `limit`; null when any of it fails.
RedisContext connectTo(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit,
                       const std::string& password = {});
// One command, each argument sent as it is; null when the connection failed.
RedisReply run(redisContext* context, const std::vector<std::string>& arguments);
// A reply as redis-cli would print it on one line: an array's elements
// apart by spaces, nil as "(nil)".
std::string asText(const redisReply& reply);
