/*
 * Runs redis-sentinel processes on loopback, asks them about their primary and listens for its
 * failovers. A Sentinel writes its configuration, launches the program and counts as started once
 * PING is answered. Its queries each open a connection of their own, so they share no state, while
 * a SwitchWatch keeps one subscribed connection for its whole life. Sentinels builds its agreement
 * check on masterField, polling until the members report the expected numbers.
 */
#include "Sentinel.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include <hiredis.h>
#include <unistd.h>

#include "Eventually.h"
#include "RedisContext.h"
#include "redis/RedisConnection.h"

namespace {

constexpr auto answerBound = std::chrono::seconds(10);

// The sentinels of the tests listen on loopback.
RedisContext connectTo(std::uint16_t port, std::chrono::milliseconds limit, const std::string& password = {}) {
    // The leading :: reaches the function from RedisContext.h, which this overload hides inside
    // the unnamed namespace.
    return ::connectTo("127.0.0.1", port, limit, password);
}

}  // namespace

std::string Sentinel::program() {
    for (const char* path : {"/usr/bin/redis-sentinel", "/usr/local/bin/redis-sentinel", "/usr/sbin/redis-sentinel"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

// Sentinel takes its settings from a file it may rewrite, never from the
// command line alone.
std::vector<std::string> Sentinel::argvFor(std::uint16_t port) const {
    const auto config = dir / "sentinel.conf";
    // Written afresh for each candidate port; truncating drops whatever an earlier sentinel
    // rewrote there. The stream is closed on return, so the file is complete before the caller has
    // the arguments.
    std::ofstream file(config, std::ios::trunc);
    // The monitor line has to come before the other "sentinel" lines, since they refer to the
    // master by the name it defines.
    file << "port " << port << "\nbind 127.0.0.1\ndaemonize no\ndir " << dir.path().string() << "\nlogfile "
         << (dir / "sentinel.log").string() << "\nsentinel monitor " << options.master << " 127.0.0.1 "
         << options.primaryPort << " " << options.quorum << "\nsentinel down-after-milliseconds " << options.master
         << " " << options.downAfterMs << "\nsentinel failover-timeout " << options.master << " "
         << options.failoverTimeoutMs << "\nsentinel parallel-syncs " << options.master << " 1\n";
    if (!options.password.empty()) file << "requirepass " << options.password << "\n";
    return {program(), config.string()};
}

Sentinel::Sentinel(SentinelOptions options) : options(std::move(options)) {
    if (program().empty()) throw std::runtime_error("redis-sentinel is not installed (Debian package redis-sentinel)");
    // Tries to connect and PING until a reply other than an error arrives. A child that has exited
    // ends the wait at once instead of using up answerBound.
    const auto listens = [this](ChildProcess& child, std::uint16_t candidate) {
        const auto deadline = std::chrono::steady_clock::now() + answerBound;
        while (std::chrono::steady_clock::now() < deadline) {
            // `this->` is needed: plain `options` is the constructor's parameter, already moved
            // from.
            if (const RedisContext context =
                    connectTo(candidate, std::chrono::milliseconds(1000), this->options.password)) {
                const RedisReply reply = run(context.get(), {"PING"});
                if (reply && reply->type != REDIS_REPLY_ERROR) return true;
            }
            if (!child.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    Launched launched =
        launchListening([this](std::uint16_t free) { return argvFor(free); }, {}, listens, "redis-sentinel");
    process = std::move(launched.process);
    listenPort = launched.port;
}

// Stopped here, before the members go, so that its directory still exists while it runs.
Sentinel::~Sentinel() { process.stop(); }

std::string Sentinel::command(const std::vector<std::string>& arguments) const {
    const RedisContext context = connectTo(listenPort, std::chrono::milliseconds(5000), options.password);
    if (!context) throw std::runtime_error("cannot connect to redis-sentinel on port " + std::to_string(listenPort));
    const RedisReply reply = run(context.get(), arguments);
    // Only a lost connection throws; an error reply from the sentinel is returned as text like the
    // others.
    if (!reply) throw std::runtime_error(std::string("redis-sentinel: ") + context->errstr);
    return asText(*reply);
}

std::string Sentinel::masterField(std::string_view name) const {
    const RedisContext context = connectTo(listenPort, std::chrono::milliseconds(5000), options.password);
    if (!context) return {};
    const RedisReply reply = run(context.get(), {"SENTINEL", "MASTER", options.master});
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return {};
    // The reply is a flat array of name, value, name, value, so names sit at even positions. A
    // missing field gives the same empty string as a failed query.
    for (std::size_t i = 0; i + 1 < reply->elements; i += 2)
        if (asText(*reply->element[i]) == name) return asText(*reply->element[i + 1]);
    return {};
}

// Started one after another, each answering before the next. If one throws, those already in `all`
// are destroyed and so stopped.
Sentinels::Sentinels(const SentinelOptions& options, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) all.push_back(std::make_unique<Sentinel>(options));
}

bool Sentinels::agree(std::size_t replicas, std::chrono::milliseconds limit) const {
    // Compared as text, as masterField returns it: with three sentinels each must report "2". The
    // empty string of a failed query matches no number, so it just means another try.
    const std::string others = std::to_string(all.size() - 1);
    const std::string seen = std::to_string(replicas);
    return eventually(
        [&] {
            for (const auto& sentinel : all)
                if (sentinel->masterField("num-other-sentinels") != others ||
                    sentinel->masterField("num-slaves") != seen)
                    return false;
            return true;
        },
        limit);
}

std::string Sentinels::addresses() const {
    std::string list;
    for (const auto& sentinel : all) {
        if (!list.empty()) list += ',';
        list += "127.0.0.1:" + std::to_string(sentinel->port());
    }
    return list;
}

SwitchWatch::SwitchWatch(std::uint16_t sentinelPort) {
    RedisContext made = connectTo(sentinelPort, std::chrono::milliseconds(5000));
    if (!made) throw std::runtime_error("cannot connect to redis-sentinel on port " + std::to_string(sentinelPort));
    const RedisReply reply = run(made.get(), {"SUBSCRIBE", "+switch-master"});
    if (!reply || reply->type != REDIS_REPLY_ARRAY)
        throw std::runtime_error("redis-sentinel refused the subscription to +switch-master");
    // Held by `made` until the subscription is confirmed, because the destructor does not run when
    // the constructor throws.
    context = made.release();
}

SwitchWatch::~SwitchWatch() { redisFree(context); }

std::optional<SwitchWatch::Switch> SwitchWatch::next(std::chrono::milliseconds limit) {
    // Splits the limit into seconds and microseconds: 2500 ms is 2 s and 500000 us.
    const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    redisSetTimeout(context, tv);
    void* answer = nullptr;
    // hiredis keeps `err` set after a failed read, a time-out included, so later calls then return
    // nothing at once.
    if (context->err || redisGetReply(context, &answer) != REDIS_OK || answer == nullptr) return std::nullopt;
    const RedisReply reply(static_cast<redisReply*>(answer));
    const auto seen = std::chrono::steady_clock::now();
    // A published message has three elements: the kind, the channel and the text, which is at
    // index 2.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return std::nullopt;
    return Switch{seen, asText(*reply->element[2])};
}
