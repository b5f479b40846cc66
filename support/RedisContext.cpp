/*
 * Wraps hiredis calls for one blocking connection. connectTo gives a ready context or null, run
 * sends one command on it, and asText flattens the reply; a failure on the way frees the context
 * through its deleter.
 */
#include "RedisContext.h"

#include <hiredis.h>

void RedisContextDeleter::operator()(redisContext* context) const noexcept { redisFree(context); }

RedisContext connectTo(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit,
                       const std::string& password) {
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    RedisContext context(redisConnectWithTimeout(address.c_str(), port, tv));
    // hiredis reports a failed connect through `err` in a context that still has to be freed.
    if (!context || context->err) return nullptr;
    redisSetTimeout(context.get(), tv);
    if (!password.empty()) {
        const RedisReply reply = run(context.get(), {"AUTH", password});
        if (!reply || reply->type == REDIS_REPLY_ERROR) return nullptr;
    }
    return context;
}

RedisReply run(redisContext* context, const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& argument : arguments) {
        // The pointers borrow from `arguments`; explicit lengths let an argument hold blanks or
        // NUL bytes.
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    return RedisReply(static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

std::string asText(const redisReply& reply) {
    switch (reply.type) {
    case REDIS_REPLY_INTEGER:
        return std::to_string(reply.integer);
    case REDIS_REPLY_NIL:
        return "(nil)";
    case REDIS_REPLY_ARRAY: {
        // Nested arrays lose their structure: [[a, b], c] becomes "a b c".
        std::string text;
        for (std::size_t i = 0; i < reply.elements; ++i) {
            if (i > 0) text += ' ';
            text += asText(*reply.element[i]);
        }
        return text;
    }
    default:
        return std::string(reply.str, reply.len);
    }
}
