// The server on a board kept in a Redis stream, against floors that do the
// same with hiredis on the same Redis, which the benchmark starts for each
// scenario on a free loopback port:
// - replay: a stream of N figures sent to one client, against a loop that
//   pages the same entries with XRANGE, as many a page as the server asks
//   for at most, and sends each page whole;
// - ingest: 1 and 100 clients send figures until all are in the stream,
//   against the same figures XADDed by a loop per client that pipelines
//   them, a block's worth a round trip;
// - fanout: one sender on a server, the silent clients on another server
//   of the same board;
// - footprint: idle CPU, and resident memory with silent clients against
//   the same on a file board.
#include <cstdio>
#include <thread>

#include <hiredis.h>
#include <sys/socket.h>

#include "common/Chunk.h"
#include "common/LineWriter.h"
#include "redis/PizarraRedis.h"
#include "Proc.h"
#include "RedisContext.h"
#include "redis/RedisConnection.h"
#include "RedisServer.h"
#include "redis/Seguidor.h"
#include "replaying.h"
#include "scenarios.h"

namespace {

// syntheticLine returns one byte less than it is asked for, so an entry holds 39 bytes of figure
// and the LF joins it when the figure is sent.
constexpr std::size_t figureBytes = 40;                    // with its LF
constexpr std::string_view instance = "0123456789abcdef";  // as long as a server's
// Also the step of the fill loop in runStreamReplay, so that one call of xaddFigures there is one
// round trip.
constexpr std::size_t fillBatch = 1000;
constexpr std::size_t ingestClients[] = {1, 100};
// Counted from the last growth of the stream, not from the start: a slow ingest may take longer
// than this as long as XLEN keeps rising.
constexpr auto stallBound = std::chrono::seconds(15);
// Slept before a measure, to keep the work of starting up or of connecting clients out of its
// window.
constexpr auto settle = std::chrono::milliseconds(300);

using Context = RedisContext;
using Reply = RedisReply;

// hiredis reports a failed connect either with a null context or with one whose err is set, so
// both are tested. The context is a blocking one and is not to be shared between threads.
Context connectRedis(const RedisServer& redis) {
    Context context(redisConnect("127.0.0.1", redis.port()));
    if (!context || context->err) throw std::runtime_error("bench: cannot connect to redis-server");
    return context;
}

// Queues a command in the context's output buffer without waiting for Redis. hiredis formats the
// arguments into that buffer during the call, so the views need to live no longer than it, and the
// lengths passed beside them spare the arguments a closing NUL.
void append(redisContext* context, std::initializer_list<std::string_view> arguments) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string_view argument : arguments) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

// Takes the oldest reply not yet read, in the order the commands were queued; when none has
// arrived, hiredis first writes out what append queued and then blocks. Each append needs one call
// of this, or later replies would be matched to the wrong commands.
Reply next(redisContext* context) {
    void* reply = nullptr;
    if (redisGetReply(context, &reply) != REDIS_OK || reply == nullptr)
        throw std::runtime_error(std::string("bench: redis: ") + context->errstr);
    // Owned before its type is looked at, so that an error reply is freed too when the throw
    // leaves.
    Reply taken(static_cast<redisReply*>(reply));
    if (taken->type == REDIS_REPLY_ERROR) throw std::runtime_error("bench: redis: " + std::string(taken->str));
    return taken;
}

// Correct only on a context with no replies outstanding: with some left, next would hand back an
// earlier command's.
Reply command(redisContext* context, std::initializer_list<std::string_view> arguments) {
    append(context, arguments);
    return next(context);
}

// XLEN of a key that does not exist is 0, so this works before the first XADD.
std::size_t streamLength(redisContext* context, const std::string& key) {
    return static_cast<std::size_t>(command(context, {"XLEN", key})->integer);
}

// Figures `first` to `first + count`, each an XADD as the server's, sent
// `fillBatch` to a round trip.
void xaddFigures(redisContext* context, const std::string& key, std::size_t first, std::size_t count,
                 std::size_t batch = fillBatch) {
    // With a count of 2500 and a batch of 1000 the rounds are of 1000, 1000 and 500 figures; a
    // count of 0 sends nothing. The batch must be above 0, or done would not advance.
    for (std::size_t done = 0; done < count;) {
        const std::size_t now = std::min(batch, count - done);
        for (std::size_t i = 0; i < now; ++i) {
            const std::string figure = syntheticLine(first + done + i, figureBytes);
            // The asterisk has Redis assign the entry's ID, so entries stand in order of arrival,
            // and those of several connections interleave.
            append(context,
                   {"XADD", key, "*", PizarraRedis::campoFigura, figure, PizarraRedis::campoServidor, instance});
        }
        // Reading as many replies as commands were queued is what sends the batch, and it leaves
        // the context with nothing outstanding for the next command.
        for (std::size_t i = 0; i < now; ++i) next(context);
        done += now;
    }
}

std::string redisName(const RedisServer& redis, const std::string& key) { return redis.url(key); }

// ---- replay

// The floor's sender: pages of `entradasPorPagina` entries, each page's
// figures with their LFs sent whole once it is read.
void sendStreamInPages(const RedisServer& redis, const std::string& key, Fd connection) {
    const Context context = connectRedis(redis);
    // A lone hyphen is the lowest ID of a range; later pages replace it with the last ID read.
    std::string start = "-", page;
    const std::string count = std::to_string(PizarraRedis::entradasPorPagina);
    for (;;) {
        const Reply reply = command(context.get(), {"XRANGE", key, start, "+", "COUNT", count});
        // The end is known by an empty page, not a short one: a stream of exactly two full pages
        // takes three XRANGE calls.
        if (reply->elements == 0) return;
        page.clear();
        for (std::size_t i = 0; i < reply->elements; ++i) {
            // An entry is a pair, its ID and then a flat array of field, value, field, value;
            // hence the loop below goes by twos and reads the value at f + 1.
            const redisReply& fields = *reply->element[i]->element[1];
            for (std::size_t f = 0; f + 1 < fields.elements; f += 2)
                if (std::string_view(fields.element[f]->str, fields.element[f]->len) == PizarraRedis::campoFigura) {
                    page.append(fields.element[f + 1]->str, fields.element[f + 1]->len).push_back('\n');
                    break;
                }
        }
        // A failed send ends the replay quietly; that is also how this thread stops once
        // floorStreamSeconds has closed its client.
        if (!sendAll(connection.get(), page)) return;
        const redisReply& last = *reply->element[reply->elements - 1]->element[0];
        start.clear();
        // The parenthesis makes the start exclusive: after a page ending at 1700000000000-5, the
        // next begins at (1700000000000-5 and does not repeat that entry.
        start.push_back('(');
        start.append(last.str, last.len);
    }
}

// Both ends of the connection live in this process. It is accepted before the clock starts, while
// the sender's own connection to Redis falls within the time.
double floorStreamSeconds(const RedisServer& redis, const std::string& key, std::size_t lines) {
    std::uint16_t port = 0;
    const Fd listener = listenLoopback(port);
    LineClient client(loopback(port));
    Fd accepted = acceptOne(listener);
    Progress progress("stream replay lines (floor)", lines);
    const auto start = Clock::now();
    // The thread takes ownership of the accepted socket, which closes when the sender returns.
    // Declared last, the thread is joined before the client and the listener are destroyed.
    std::jthread sending(
        [&, connection = std::move(accepted)]() mutable { sendStreamInPages(redis, key, std::move(connection)); });
    try {
        return secondsBetween(start, receiveLines(client.fd(), lines, progress));
    } catch (...) {
        // The sender may be blocked on a full socket that nobody reads any more; closing the
        // client makes its send fail, so that the join during unwinding can finish.
        client.close();
        throw;
    }
}

double usedMemoryMiB(redisContext* context) {
    const Reply info = command(context, {"INFO", "memory"});
    const std::string text(info->str, info->len);
    // The colon keeps the search from stopping at longer names such as used_memory_human. The 12
    // skipped below is the length of the text sought, and stod stops at the line's end:
    // used_memory:1048576 gives 1 MiB.
    const auto at = text.find("used_memory:");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + 12)) / (1024.0 * 1024.0);
}

// Asked before a scenario constructs its RedisServer, so that a skipped one starts nothing; the
// note tells the reader of the report why its rows are absent.
bool externalSkipped(Lab& lab, Report& report, const std::string& scenario) {
    if (!lab.options.external()) return false;
    report.note(scenario, "skipped: it starts servers of its own on a Redis of its own");
    return true;
}

// ---- ingest

// Each client sends its share from a thread of its own; the clock runs
// until the stream holds them all.
double serverIngestSeconds(Lab& lab, const RedisServer& redis, const std::string& key, std::size_t clients,
                           std::size_t total) {
    // A greeted client is taken to be served once it has the board's first line.
    const Context context = connectRedis(redis);
    xaddFigures(context.get(), key, 0, 1);
    const auto server = lab.serverOn("stream-ingest" + std::to_string(clients), redisName(redis, key));
    SilentClients senders = connectSilent(server->endpoint(), clients, true, "stream ingest clients");
    std::vector<std::string> payloads;
    for (std::size_t index = 0; index < clients; ++index) {
        std::string text;
        // Multiplying before dividing spreads the remainder with no gap or overlap: 250 figures
        // among 100 clients give the first 0 to 2, the second 2 to 5, and the last ends at 250.
        // The texts are built before the clock starts.
        for (std::size_t i = total * index / clients; i < total * (index + 1) / clients; ++i)
            text.append(syntheticLine(i, figureBytes)).push_back('\n');
        payloads.push_back(std::move(text));
    }
    // Holds the figure added above, so for a total of 1000 the wait ends at a length of 1001.
    const std::size_t before = streamLength(context.get(), key);
    Progress progress("stream ingest figures (server, " + std::to_string(clients) + " clients)", total);
    const auto start = Clock::now();
    // Declared after the payloads and the sockets, so the threads are joined before what they
    // refer to is destroyed.
    std::vector<std::jthread> threads;
    for (std::size_t index = 0; index < clients; ++index)
        threads.emplace_back([&, index] { senders.sockets[index].trySend(payloads[index]); });
    std::size_t last = before;
    auto lastGrowth = Clock::now();
    for (;;) {
        // The clock is read after the reply, so the time may exceed the true one by about a round
        // trip and the sleep at the foot of the loop.
        const std::size_t length = streamLength(context.get(), key);
        const auto now = Clock::now();
        if (length >= before + total) return secondsBetween(start, now);
        if (length != last) {
            last = length;
            lastGrowth = now;
            progress.update(length - before);
        } else if (now - lastGrowth > stallBound) {
            // Wakes threads blocked in a send, whose join would otherwise hold up the exception. A
            // shutdown, unlike a close, leaves the descriptors valid while those threads still use
            // them.
            for (auto& socket : senders.sockets) ::shutdown(socket.fd(), SHUT_RDWR);
            throw std::runtime_error("stream ingest: the stream stopped growing");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// A connection a client, each pipelining its share of XADDs, as many a
// round trip as fit in a block, like the server's batches.
double floorIngestSeconds(const RedisServer& redis, const std::string& key, std::size_t clients, std::size_t total) {
    std::vector<Context> contexts;
    // Connected before the clock starts, one context for each thread.
    for (std::size_t index = 0; index < clients; ++index) contexts.push_back(connectRedis(redis));
    const auto start = Clock::now();
    {
        // The braces end the threads' life, and so join them, before the clock is read below;
        // xaddFigures returns once its replies are in, so by then Redis has taken the figures.
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < clients; ++index)
            threads.emplace_back([&, index] {
                // The same split as in serverIngestSeconds, so a client's share is equal on both
                // sides.
                const std::size_t first = total * index / clients, end = total * (index + 1) / clients;
                xaddFigures(contexts[index].get(), key, first, end - first, chunkSize / figureBytes);
            });
    }
    return secondsBetween(start, Clock::now());
}

// ---- footprint

struct Usage {
    // Of one core, so a process with several busy threads can pass 100.
    double cpuPercent = 0;
    double residentMiB = 0;
};

// Divides by the time that really passed, since a sleep may overrun: 0.03 s of CPU over 3 s is 1
// %. The braces evaluate left to right, so the memory is read after the window has closed.
Usage measure(pid_t pid, double seconds) {
    const auto start = Clock::now();
    const double cpu = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return {100 * (cpuSeconds(pid) - cpu) / secondsBetween(start, Clock::now()),
            static_cast<double>(residentKiB(pid)) / 1024.0};
}

Usage loadedUsage(Lab& lab, const Server& server) {
    // Held in a local so that the clients stay connected until measure has returned.
    const SilentClients clients =
        connectSilent(server.endpoint(), lab.options.sizes.footprintClients, true, "stream footprint clients");
    std::this_thread::sleep_for(settle);
    return measure(server.pid(), lab.options.sizes.footprintSeconds);
}

}  // namespace

void runStreamReplay(Lab& lab, Report& report) {
    if (externalSkipped(lab, report, "stream-replay")) return;
    const RedisServer redis;
    const std::string key = "replay";
    const std::size_t lines = lab.options.sizes.replayLines;
    const Context context = connectRedis(redis);
    // Read before the fill, and again before the server starts, so that the difference leaves out
    // what the server's connections cost Redis.
    const double memoryBefore = usedMemoryMiB(context.get());
    {
        Progress progress("stream replay fill", lines);
        for (std::size_t done = 0; done < lines; done += fillBatch) {
            // The last batch is cut to what remains: for 2500 lines the calls begin at 0, 1000 and
            // 2000, the last with 500.
            xaddFigures(context.get(), key, done, std::min(fillBatch, lines - done));
            progress.update(done);
        }
    }
    const double memory = usedMemoryMiB(context.get()) - memoryBefore;
    const auto server = lab.serverOn("stream-replay", redisName(redis, key));
    // The results keep the order of the functions: best[0] is the server's time and best[1] the
    // floor's. The server is already up, so its start is not timed.
    const std::vector<double> best =
        bestOf(lab.options.sizes.replayRepeats, {[&] { return serverReplaySeconds(server->endpoint(), lines); },
                                                 [&] { return floorStreamSeconds(redis, key, lines); }});
    const double count = static_cast<double>(lines);
    report.add("stream-replay", "lines/s vs XRANGE floor", count / best[0], "lines/s")
        .against(count / best[1])
        .ratioAtLeast(0.5);
    report.add("stream-replay", "time vs XRANGE floor", best[0] * 1000, "ms").againstTime(best[1] * 1000);
    report.add("stream-replay", "redis memory", memory, "MiB");
    // snprintf cuts the text at 399 characters, so a longer note needs a larger buffer.
    char text[400];
    std::snprintf(text, sizeof text,
                  "%zu figures of %zu bytes with their LF, one entry each (fields figura and a 16-byte servidor); "
                  "best of %zu, taken in turn. Floor: XRANGE pages of %zu entries with hiredis's own replies, each "
                  "page's figures sent whole. redis memory: used_memory grown by the filled stream.",
                  lines, figureBytes, lab.options.sizes.replayRepeats, PizarraRedis::entradasPorPagina);
    report.note("stream-replay", text);
}

void runStreamIngest(Lab& lab, Report& report) {
    if (externalSkipped(lab, report, "stream-ingest")) return;
    const RedisServer redis;
    const std::size_t total = lab.options.sizes.ingestFigures;
    const auto rate = [total](double seconds) { return static_cast<double>(total) / seconds; };
    for (const std::size_t clients : ingestClients) {
        // Floor and server run one after the other and do not compete for Redis. Keys named by
        // client count, such as floor1 and board100, give each run a stream of its own.
        const double floorRate = rate(floorIngestSeconds(redis, "floor" + std::to_string(clients), clients, total));
        const double serverRate =
            rate(serverIngestSeconds(lab, redis, "board" + std::to_string(clients), clients, total));
        report
            .add("stream-ingest", std::to_string(clients) + (clients == 1 ? " client" : " clients") + " vs XADD floor",
                 serverRate, "figures/s")
            .against(floorRate)
            .ratioAtLeast(0.5);
    }
    report.note("stream-ingest",
                std::to_string(total) + " figures of " + std::to_string(figureBytes) +
                    " bytes for each client count, until XLEN shows all of them. Floor: a hiredis connection for "
                    "each client pipelining its share of the same XADDs, " +
                    std::to_string(chunkSize / figureBytes) +
                    " a round trip (a block of figures, as the server's batches). The server's console goes to a "
                    "file.");
}

void runStreamFanout(Lab& lab, Report& report) {
    if (externalSkipped(lab, report, "stream-fanout")) return;
    const RedisServer redis;
    // Both servers get the same key of the same Redis, so a figure has to pass through the stream
    // to get from one to the other.
    const auto a = lab.serverOn("stream-fanout-a", redisName(redis, "fanout"));
    const auto b = lab.serverOn("stream-fanout-b", redisName(redis, "fanout"));
    const Context context = connectRedis(redis);
    xaddFigures(context.get(), "fanout", 0, 1);  // the first line that shows a client is served
    fanoutRows(lab, report, "stream-fanout", a->endpoint(), b->endpoint(), 2);
    report.note("stream-fanout", "the sender on server A, the silent clients on server B, one board in Redis.");
}

void runStreamFootprint(Lab& lab, Report& report) {
    if (externalSkipped(lab, report, "stream-footprint")) return;
    const RedisServer redis;
    const auto& sizes = lab.options.sizes;
    Usage idle, stream, file;
    {
        const Context context = connectRedis(redis);
        xaddFigures(context.get(), "footprint", 0, 1);  // the first line that shows a client is served
        const auto server = lab.serverOn("stream-footprint", redisName(redis, "footprint"));
        std::this_thread::sleep_for(settle);
        // Taken before any client connects; the same server is then measured again with the
        // clients on it.
        idle = measure(server->pid(), sizes.footprintSeconds);
        stream = loadedUsage(lab, *server);
    }
    {
        // One line, to match the single figure in the stream, so that the clients of both servers
        // are sent a board of the same length. The stream's server has gone out of scope by now.
        const auto server = lab.server("stream-footprint-file", 1);
        file = loadedUsage(lab, *server);
    }
    report.add("stream-footprint", "cpu idle", idle.cpuPercent, "% core").goal("< 0.1 %", idle.cpuPercent < 0.1);
    const std::string clients = std::to_string(sizes.footprintClients) + " clients";
    // Compared with the file board under the same number of clients, so what the clients cost is
    // in both figures: against 10 MiB for the file board, the goal is met below 14.
    report.add("stream-footprint", "rss " + clients + " vs file board", stream.residentMiB, "MiB")
        .against(file.residentMiB)
        .goal("< file + 4 MiB", stream.residentMiB < file.residentMiB + 4);
    report.note("stream-footprint", "windows of " + std::to_string(static_cast<int>(sizes.footprintSeconds)) +
                                        " s; the follower's XREAD BLOCK is renewed every " +
                                        std::to_string(Seguidor::bloqueo.count()) +
                                        " ms. Baseline of the rss: the same clients on a file board.");
}
