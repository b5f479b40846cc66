// One connection to a Redis server, through hiredis, with a time limit on
// every read and write.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "redis/RedisUrl.h"

struct redisContext;
struct redisReply;

struct RedisReplyDeleter {
    void operator()(redisReply* reply) const noexcept;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// Takes the entries of an XRANGE or XREAD reply one by one while the reply
// is read, so that what is kept of it is the receiver's choice: hiredis
// would otherwise build the whole reply, every entry in objects of its own.
class StreamEntries {
public:
    enum class Reply { range, read };  // XRANGE and XREVRANGE; XREAD, its one stream

    virtual ~StreamEntries() = default;
    // A new entry starts; its fields follow.
    virtual void entry(std::string_view id) = 0;
    virtual void field(std::string_view name, std::string_view value) = 0;
};

// Blocking I/O on a socket with SO_RCVTIMEO and SO_SNDTIMEO (hiredis 0.14
// has no other time limit). A connection on which anything failed, a time
// limit above all, is dead: a late reply would be read as the next
// command's, so it is never used again.
class RedisConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects, authenticates when there is a password or a user, and
    // selects the database, all within `limit`. Throws IOError.
    RedisConnection(const RedisUrl& url, const std::string& password, std::chrono::milliseconds limit);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // How long each read and write of what follows may wait.
    void limitEachWait(std::chrono::milliseconds limit);
    std::chrono::milliseconds eachWait() const { return waitLimit; }

    // Adds a command to what the next reply() sends, without sending it.
    void append(std::initializer_list<std::string_view> arguments);
    // Sends what is appended, in one write, and reads the next reply. An
    // error reply is returned as it is; a failure of the connection throws
    // IOError, naming `operation`, and leaves the connection dead.
    RedisReply reply(std::string_view operation);
    // One command and its reply; an error reply throws IOError too.
    RedisReply command(std::initializer_list<std::string_view> arguments);
    // Sends what is appended and reads the next reply, a list of stream
    // entries, into `entries` as it is read. False for a null reply
    // (XREAD's time-out). Throws IOError for an error reply or a failure,
    // or what `entries` threw (the connection is then dead).
    bool readEntries(std::string_view operation, StreamEntries& entries, StreamEntries::Reply shape);
    // One command of that kind and its reply.
    bool entriesOf(std::initializer_list<std::string_view> arguments, StreamEntries& entries,
                   StreamEntries::Reply shape);

    bool dead() const;
    // For an idle connection: whether Redis has closed it meanwhile (a
    // restart, its idle timeout), which leaves it readable.
    bool closedByPeer() const;
    // For a connection that is sent what it did not ask for (a
    // subscription): whether a reply is already read, or bytes of one come
    // within `limit`.
    bool replyWaiting(std::chrono::milliseconds limit) const;
    // Where it goes, as messages name it: host:port or the socket's path.
    const std::string& endpoint() const { return where; }

private:
    [[noreturn]] void fail(std::string_view operation);
    void release() noexcept;

    std::string where;
    std::chrono::milliseconds waitLimit;
    redisContext* context = nullptr;
};

// A failed reply's text as an IOError's reason, for `operation`.
[[noreturn]] void throwReplyError(std::string_view operation, const redisReply& reply);
