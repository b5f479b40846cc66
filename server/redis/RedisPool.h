// A bounded set of Redis connections shared by every session of a board.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/Locks.h"
#include "redis/Primario.h"
#include "redis/RedisConnection.h"
#include "redis/RedisUrl.h"

// However many sessions run, at most `size` connections are open: a
// session takes one for one operation (a round trip) and gives it back.
// Every operation, the wait for a connection and the making of one
// included, has the URL's time limit. New connections go to the primary
// as `primario` knows it.
class RedisPool {
public:
    using Clock = RedisConnection::Clock;

    RedisPool(RedisUrl url, Primario& primario, std::size_t size);
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    // One connection lent for one operation; given back when the lease
    // ends, unless it died meanwhile or the lease ends by an exception (an
    // error reply, say READONLY from a primary that is one no longer):
    // then it is closed and the primary is in doubt.
    class Lease {
    public:
        Lease(RedisPool& pool, std::unique_ptr<RedisConnection> connection)
            : pool(&pool), connection(std::move(connection)), exceptionsBefore(std::uncaught_exceptions()) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        RedisConnection* operator->() const { return connection.get(); }
        RedisConnection& operator*() const { return *connection; }

    private:
        RedisPool* pool;
        std::unique_ptr<RedisConnection> connection;
        int exceptionsBefore;
    };

    // A connection whose reads and writes may wait no longer than what is
    // left of the operation's time limit, counted from now: an idle one, a
    // new one while fewer than `size` are open, or the first given back.
    // Throws IOError when none is free in time or a new one fails.
    Lease take();

    const RedisUrl& url() const { return where; }

private:
    std::unique_ptr<RedisConnection> idleOrRoom(Clock::time_point deadline) EXCLUDES(lock);
    std::unique_ptr<RedisConnection> connect(Clock::time_point deadline) EXCLUDES(lock);
    void forget() EXCLUDES(lock);  // one open connection fewer
    void giveBack(std::unique_ptr<RedisConnection> connection, bool failed) EXCLUDES(lock);

    const RedisUrl where;
    Primario& primario;
    const std::size_t size;

    // Taken by every session's thread, for a few instructions.
    Mutex lock;
    std::condition_variable returned;  // a connection is idle again, or may be made
    std::vector<std::unique_ptr<RedisConnection>> idle GUARDED_BY(lock);
    std::size_t open GUARDED_BY(lock) = 0;  // idle and lent
};
