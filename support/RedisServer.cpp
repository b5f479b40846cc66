/*
 * Runs a redis-server child and talks to it over a new connection for each command, so none has to
 * outlive a kill or a restart. The constructor launches the server and waits until it answers
 * PING. The port settled then stays in listenPort and the files in `dir`, and after kill, start
 * launches a new process on both. pause and resume keep `paused` in step with the signals sent.
 */
#include "RedisServer.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include <hiredis.h>
#include <unistd.h>

#include "RedisContext.h"
#include "redis/RedisConnection.h"

namespace {

constexpr auto answerBound = std::chrono::seconds(10);

using Context = RedisContext;
using Reply = RedisReply;

Context connectTo(const RedisOptions& options, std::uint16_t port) {
    return ::connectTo(options.address, port, std::chrono::seconds(5), options.password);
}

// A server still loading its data set answers PING with an error, so an error counts as not ready
// yet. A refused connection or password counts the same.
bool answers(const RedisOptions& options, std::uint16_t port) {
    const Context context = connectTo(options, port);
    if (!context) return false;
    const Reply reply = run(context.get(), {"PING"});
    return reply && reply->type != REDIS_REPLY_ERROR;
}

}  // namespace

std::string RedisServer::program() {
    for (const char* path : {"/usr/bin/redis-server", "/usr/local/bin/redis-server", "/usr/sbin/redis-server"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

RedisServer::RedisServer(RedisOptions options) : options(std::move(options)) {
    if (program().empty()) throw std::runtime_error("redis-server is not installed (Debian package redis-server)");
    // The parameter hides the member of the same name and has been moved from, so the port must
    // come from the member.
    launch(this->options.port);
}

RedisServer::~RedisServer() {
    if (paused) resume();
    process.stop();
}

std::vector<std::string> RedisServer::argvFor(std::uint16_t port) const {
    // The launcher goes first, so that redis-server and all its options become arguments of the
    // launcher's command.
    std::vector<std::string> argv = options.launcher;
    // Staying in the foreground matters: a server that forked away would no longer be the child
    // that pause, running and stop act on.
    argv.insert(argv.end(),
                {program(), "--port", std::to_string(port), "--bind", options.bind, "--dir", dir.path().string(),
                 "--save", "", "--daemonize", "no", "--logfile", (dir / "redis.log").string()});
    // Protected mode would turn away clients from beyond loopback when no password is set.
    if (options.bind != "127.0.0.1") argv.insert(argv.end(), {"--protected-mode", "no"});
    const std::vector<std::string> more =
        options.appendOnly ? std::vector<std::string>{"--appendonly", "yes", "--appendfsync", "always"}
                           : std::vector<std::string>{"--appendonly", "no"};
    argv.insert(argv.end(), more.begin(), more.end());
    if (!options.password.empty()) argv.insert(argv.end(), {"--requirepass", options.password});
    if (options.unixSocket) argv.insert(argv.end(), {"--unixsocket", socket().string(), "--unixsocketperm", "700"});
    argv.insert(argv.end(), options.more.begin(), options.more.end());
    return argv;
}

// Port 0: a free one, found anew if another process takes it first.
void RedisServer::launch(std::uint16_t port) {
    // Serves both branches below: a false makes launchListening try another port, but makes a
    // start on a fixed port throw.
    const auto listens = [this](ChildProcess& child, std::uint16_t candidate) {
        const auto deadline = std::chrono::steady_clock::now() + answerBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (answers(options, candidate)) return true;
            // A child that has ended will not answer any more, so the rest of the bound is not
            // waited out.
            if (!child.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    if (port == 0) {
        Launched launched =
            launchListening([this](std::uint16_t free) { return argvFor(free); }, {}, listens, "redis-server");
        process = std::move(launched.process);
        listenPort = launched.port;
        return;
    }
    // A given port gets a single start and no substitute, since URLs handed out earlier name it.
    listenPort = port;
    process = ChildProcess(argvFor(port), {});
    if (!listens(process, port)) throw std::runtime_error("redis-server did not start again on its port");
}

std::string RedisServer::url(std::string_view key, std::string_view query) const {
    std::string text = "redis://" + options.address + ":" + std::to_string(listenPort) + "/" + std::string(key);
    if (!query.empty()) text.append("?").append(query);
    return text;
}

// A stopped server keeps its sockets: the kernel still completes connections to it, but commands
// get no reply until resume, so callers run into their time limits.
void RedisServer::pause() {
    ::kill(process.pid(), SIGSTOP);
    paused = true;
}

void RedisServer::resume() {
    ::kill(process.pid(), SIGCONT);
    paused = false;
}

void RedisServer::kill() {
    // Resuming also clears `paused`, which would otherwise carry over to the process that start
    // launches.
    if (paused) resume();
    process.stop();
}

// listenPort is no longer 0 once the constructor has finished, so this takes the fixed-port
// branch.
void RedisServer::start() { launch(listenPort); }

// Sentinel closes the clients of an instance it reconfigures: a connection
// cut so is a "not yet".
bool RedisServer::replicating() const {
    try {
        // A primary reports no such line, so it gives false as well.
        return command({"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string RedisServer::command(const std::vector<std::string>& arguments) const {
    const Context context = connectTo(options, listenPort);
    if (!context) throw std::runtime_error("cannot connect to redis-server on port " + std::to_string(listenPort));
    const Reply reply = run(context.get(), arguments);
    // Only a lost connection throws; an error that Redis replies with is returned as text, like
    // any other reply.
    if (!reply) throw std::runtime_error(std::string("redis: ") + context->errstr);
    return asText(*reply);
}

// The pointer leads into this entry's `fields` and is valid only while they stay unchanged.
const std::string* RedisServer::Entry::field(std::string_view name) const {
    for (const auto& [fieldName, value] : fields)
        if (fieldName == name) return &value;
    return nullptr;
}

std::vector<RedisServer::Entry> RedisServer::entries(std::string_view key) const {
    const Context context = connectTo(options, listenPort);
    if (!context) throw std::runtime_error("cannot connect to redis-server on port " + std::to_string(listenPort));
    // "-" and "+" stand for the lowest and highest ids, so this takes the whole stream, oldest
    // first.
    const Reply reply = run(context.get(), {"XRANGE", std::string(key), "-", "+"});
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return {};
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < reply->elements; ++i) {
        // Each entry is a pair: its id, then a flat list of names and values in turn. Four
        // elements there give two fields, read at f = 0 and f = 2.
        const redisReply& entry = *reply->element[i];
        Entry taken{asText(*entry.element[0]), {}};
        const redisReply& fields = *entry.element[1];
        for (std::size_t f = 0; f + 1 < fields.elements; f += 2)
            taken.fields.emplace_back(asText(*fields.element[f]), asText(*fields.element[f + 1]));
        entries.push_back(std::move(taken));
    }
    return entries;
}

std::string RedisServer::figures(std::string_view key) const {
    std::string text;
    // Entries without the field add nothing, not even an empty line.
    for (const Entry& entry : entries(key))
        if (const std::string* figure = entry.field("figura")) text.append(*figure).push_back('\n');
    return text;
}
