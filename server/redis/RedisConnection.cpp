#include "redis/RedisConnection.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include <hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/IOError.h"

namespace {

timeval timevalOf(std::chrono::milliseconds limit) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// ---- The entry reader: hiredis's reply object functions, for a reply
// whose entries are taken as they come. Every object it makes is the
// reader itself: nothing is built, nothing is freed.

struct EntryReader {
    StreamEntries& entries;
    int entryDepth;     // of an entry's array: [id, [name, value, ...]]
    std::string name;   // the field waiting for its value
    std::string error;  // an error reply
    bool nil = false;   // a null reply
    std::exception_ptr failure;
};

int depthOf(const redisReadTask* task) {
    int depth = 0;
    for (const redisReadTask* parent = task->parent; parent != nullptr; parent = parent->parent) ++depth;
    return depth;
}

void* takeString(const redisReadTask* task, char* text, std::size_t length) {
    auto& reader = *static_cast<EntryReader*>(task->privdata);
    try {
        const std::string_view value(text, length);
        const int depth = depthOf(task);
        if (depth == 0 && task->type == REDIS_REPLY_ERROR)
            reader.error = value;
        else if (depth == reader.entryDepth + 1 && task->idx == 0)
            reader.entries.entry(value);
        else if (depth == reader.entryDepth + 2 && task->idx % 2 == 0)
            reader.name = value;
        else if (depth == reader.entryDepth + 2)
            reader.entries.field(reader.name, value);
        return &reader;
    } catch (...) {
        // Returning null makes hiredis fail the read, which kills the
        // connection: the rest of the reply is never read.
        reader.failure = std::current_exception();
        return nullptr;
    }
}

void* takeArray(const redisReadTask* task, int) { return task->privdata; }
void* takeInteger(const redisReadTask* task, long long) { return task->privdata; }
void* takeNil(const redisReadTask* task) {
    auto& reader = *static_cast<EntryReader*>(task->privdata);
    if (depthOf(task) == 0) reader.nil = true;
    return &reader;
}
void freeNothing(void*) {}

redisReplyObjectFunctions entryFunctions = {takeString, takeArray, takeInteger, takeNil, freeNothing};

// Puts the reader's usual functions back whatever happens.
class ReaderFunctions {
public:
    ReaderFunctions(redisContext* context, EntryReader& entries)
        : reader(context->reader), usual(reader->fn), usualData(reader->privdata) {
        reader->fn = &entryFunctions;
        reader->privdata = &entries;
    }
    ReaderFunctions(const ReaderFunctions&) = delete;
    ReaderFunctions& operator=(const ReaderFunctions&) = delete;
    ~ReaderFunctions() {
        reader->fn = usual;
        reader->privdata = usualData;
    }

private:
    redisReader* reader;
    redisReplyObjectFunctions* usual;
    void* usualData;
};

// A command as error messages name it: its name alone, never its
// arguments, which may be a password.
std::string operationOf(std::initializer_list<std::string_view> arguments) {
    return arguments.size() > 0 ? std::string(*arguments.begin()) : std::string("command");
}

}  // namespace

void RedisReplyDeleter::operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }

void throwReplyError(std::string_view operation, const redisReply& reply) {
    throw ioError(operation, std::string_view(reply.str, reply.len));
}

RedisConnection::RedisConnection(const RedisUrl& url, const std::string& password, std::chrono::milliseconds limit)
    : where(url.endpoint()), waitLimit(limit) {
    const timeval tv = timevalOf(limit);
    context = url.overUnixSocket() ? redisConnectUnixWithTimeout(url.socketPath.c_str(), tv)
                                   : redisConnectWithTimeout(url.host.c_str(), url.port, tv);
    if (context == nullptr) throw ioError("redis " + where + " connect", "out of memory");
    // No destructor runs for a constructor that throws: the context is freed here.
    try {
        if (context->err) fail("connect");
        limitEachWait(limit);
        if (!url.user.empty())
            command({"AUTH", url.user, password});
        else if (!password.empty())
            command({"AUTH", password});
        if (url.db != 0) command({"SELECT", std::to_string(url.db)});
    } catch (...) {
        release();
        throw;
    }
}

RedisConnection::~RedisConnection() { release(); }

// A connection given up on is reset rather than closed: an orderly close
// would leave its unsent commands in the kernel, to reach Redis whenever the
// link comes back, long after their failure was reported.
void RedisConnection::release() noexcept {
    if (context == nullptr) return;
    if (context->err != 0 && context->fd >= 0) {
        const linger reset{1, 0};
        ::setsockopt(context->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    redisFree(context);
    context = nullptr;
}

void RedisConnection::limitEachWait(std::chrono::milliseconds limit) {
    waitLimit = limit;
    if (redisSetTimeout(context, timevalOf(limit)) != REDIS_OK) fail("setsockopt");
}

void RedisConnection::fail(std::string_view operation) {
    std::string reason = context->errstr;
    // A socket time-out shows as EAGAIN.
    const auto& texts = std::generic_category();
    if (context->err == REDIS_ERR_IO && (reason == texts.message(EAGAIN) || reason == texts.message(EWOULDBLOCK)))
        reason = "no answer within " + std::to_string(waitLimit.count()) + " ms";
    if (context->err == REDIS_ERR_EOF) reason = "Redis closed the connection";
    // The connection stays dead: err is never cleared.
    throw ioError("redis " + where + " " + std::string(operation), reason);
}

void RedisConnection::append(std::initializer_list<std::string_view> arguments) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (const std::string_view argument : arguments) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK)
        fail(operationOf(arguments));
}

RedisReply RedisConnection::reply(std::string_view operation) {
    void* answer = nullptr;
    if (redisGetReply(context, &answer) != REDIS_OK || answer == nullptr) fail(operation);
    return RedisReply(static_cast<redisReply*>(answer));
}

RedisReply RedisConnection::command(std::initializer_list<std::string_view> arguments) {
    append(arguments);
    const std::string operation = operationOf(arguments);
    RedisReply answer = reply(operation);
    if (answer->type == REDIS_REPLY_ERROR) throwReplyError("redis " + where + " " + operation, *answer);
    return answer;
}

bool RedisConnection::readEntries(std::string_view operation, StreamEntries& entries, StreamEntries::Reply shape) {
    EntryReader reader{entries, shape == StreamEntries::Reply::range ? 1 : 3, {}, {}, false, {}};
    {
        const ReaderFunctions functions(context, reader);
        void* answer = nullptr;
        const bool read = redisGetReply(context, &answer) == REDIS_OK && answer != nullptr;
        if (reader.failure) std::rethrow_exception(reader.failure);
        if (!read) fail(operation);
    }
    if (!reader.error.empty()) throw ioError("redis " + where + " " + std::string(operation), reader.error);
    return !reader.nil;
}

bool RedisConnection::entriesOf(std::initializer_list<std::string_view> arguments, StreamEntries& entries,
                                StreamEntries::Reply shape) {
    append(arguments);
    return readEntries(operationOf(arguments), entries, shape);
}

bool RedisConnection::dead() const { return context->err != 0; }

bool RedisConnection::closedByPeer() const {
    pollfd socket{context->fd, POLLIN, 0};
    return ::poll(&socket, 1, 0) != 0;
}

bool RedisConnection::replyWaiting(std::chrono::milliseconds limit) const {
    if (context->reader->pos < context->reader->len) return true;
    pollfd socket{context->fd, POLLIN, 0};
    return ::poll(&socket, 1, static_cast<int>(limit.count())) != 0;
}
