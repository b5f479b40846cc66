// A bare hiredis connection, for the programs that talk to Redis without
// the server's time limits: the tests' redis-server and the benchmark.
#pragma once

#include <memory>

struct redisContext;

struct RedisContextDeleter {
    void operator()(redisContext* context) const noexcept;
};
using RedisContext = std::unique_ptr<redisContext, RedisContextDeleter>;
