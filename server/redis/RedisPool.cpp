#include "redis/RedisPool.h"

#include <utility>

#include "common/IOError.h"

namespace {

std::chrono::milliseconds leftUntil(RedisPool::Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RedisPool::Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

RedisPool::RedisPool(RedisUrl url, Primario& primario, std::size_t size)
    : where(std::move(url)), primario(primario), size(size) {}

RedisPool::Lease::~Lease() {
    if (connection) pool->giveBack(std::move(connection), std::uncaught_exceptions() > exceptionsBefore);
}

// The newest idle connection first, so that the others may idle out in
// Redis. One that Redis closed meanwhile (a restart, its idle time-out), or
// made to a primary that a failover replaced, is dropped instead of
// failing the session that would get it.
RedisPool::Lease RedisPool::take() {
    const auto deadline = Clock::now() + where.timeout;
    for (;;) {
        std::unique_ptr<RedisConnection> connection = idleOrRoom(deadline);
        if (!connection) return Lease(*this, connect(deadline));
        if (connection->closedByPeer() || !primario.vigente(connection->endpoint())) {
            connection.reset();
            forget();
            continue;
        }
        connection->limitEachWait(leftUntil(deadline));
        return Lease(*this, std::move(connection));
    }
}

// An idle connection, or none when there is room to open one (counted as
// open already). Throws IOError when neither comes by `deadline`.
std::unique_ptr<RedisConnection> RedisPool::idleOrRoom(Clock::time_point deadline) {
    WaitGuard guard(lock);
    while (idle.empty() && open >= size) {
        if (returned.wait_until(guard.forWaiting(), deadline) == std::cv_status::timeout && idle.empty() &&
            open >= size)
            throw ioError("redis " + where.endpoint() + " connection",
                          "none of the " + std::to_string(size) + " connections came free within " +
                              std::to_string(where.timeout.count()) + " ms");
    }
    if (idle.empty()) {
        ++open;
        return nullptr;
    }
    std::unique_ptr<RedisConnection> connection = std::move(idle.back());
    idle.pop_back();
    return connection;
}

std::unique_ptr<RedisConnection> RedisPool::connect(Clock::time_point deadline) {
    try {
        return primario.conectar(leftUntil(deadline));
    } catch (...) {
        forget();
        throw;
    }
}

void RedisPool::forget() {
    const Guard guard(lock);
    --open;
    returned.notify_one();
}

void RedisPool::giveBack(std::unique_ptr<RedisConnection> connection, bool failed) {
    if (connection->dead() || failed) {
        connection.reset();  // closed outside the lock
        forget();
        primario.dudar();
        return;
    }
    const Guard guard(lock);
    idle.push_back(std::move(connection));
    returned.notify_one();
}
