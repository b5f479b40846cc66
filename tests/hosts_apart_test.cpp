// Servers and Redis on hosts of their own: network namespaces made by the
// test, a partition between one server and Redis made with nftables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <random>
#include <utility>

#include "ChildProcess.h"
#include "RedisServer.h"
#include "harness.h"

namespace {

constexpr std::uint16_t serverPort = 1025;

bool run(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    return child.waitExit(10s) == 0;
}

std::string program(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates)
        if (::access(path, X_OK) == 0) return path;
    return {};
}

// Something made on this host for the test, removed by `undo` when it goes,
// also when the set-up that made it fails half way.
class Made {
public:
    explicit Made(std::vector<std::string> undo) : undo(std::move(undo)) {}
    Made(Made&& other) noexcept : undo(std::exchange(other.undo, {})) {}
    Made& operator=(Made&&) = delete;
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
        if (!undo.empty()) run(undo);
    }

private:
    std::vector<std::string> undo;
};

// Three namespaces, redis, a and b; this host reaches each on a link of its
// own, and each server reaches Redis on another, so that no host forwards
// anything. Their names hold this test's pid, so that no two runs share
// one. Removed, with their links, on destruction, and by a constructor
// that fails part way.
class Hosts {
public:
    Hosts() {
        std::random_device seed;
        tag = std::to_string(::getpid()) + std::to_string(seed() % 10);
        if (ip.empty()) throw std::runtime_error("ip (iproute2) is not installed");
        chooseAddresses(seed);
        for (const char* host : {"r", "a", "b"}) {
            const std::string ns = name(host);
            check(run({ip, "netns", "add", ns}), "netns add " + ns);
            made.emplace_back(std::vector<std::string>{ip, "netns", "del", ns});
            check(run(inNamespace(ns, {ip, "link", "set", "lo", "up"})), "lo up");
        }
        // This host to each: 10.X.1 redis, .2 a, .3 b; the servers to Redis:
        // .4 a, .5 b (Redis at .1 on each).
        link("", "r", 1);
        link("", "a", 2);
        link("", "b", 3);
        link("r", "a", 4);
        link("r", "b", 5);
    }
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    std::string name(const std::string& host) const { return "pz" + tag + host; }
    // The start of a command run in the network namespace of `host`.
    std::vector<std::string> in(const std::string& host) const { return inNamespace(name(host), {}); }
    // The address of `host` on link `subnet`: the first host of a link is .1.
    std::string address(int subnet, int side) const {
        return net + std::to_string(firstSubnet + subnet) + "." + std::to_string(side);
    }
    // Drops all traffic between the server `host` and Redis, or lets it pass again.
    void partition(const std::string& host, int subnet) {
        const std::string redis = address(subnet, 1);
        const std::string rules = "table inet " + table() +
                                  " {\n"
                                  "  chain entrada { type filter hook input priority 0; ip saddr " +
                                  redis +
                                  " drop; }\n"
                                  "  chain salida { type filter hook output priority 0; ip daddr " +
                                  redis + " drop; }\n}\n";
        writeFile(scratch / "particion.nft", rules);
        auto argv = in(host);
        argv.insert(argv.end(), {nft, "-f", (scratch / "particion.nft").string()});
        check(run(argv), "nft partition");
    }
    void heal(const std::string& host) {
        auto argv = in(host);
        argv.insert(argv.end(), {nft, "delete", "table", "inet", table()});
        check(run(argv), "nft heal");
    }

    const std::string ip = program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"});
    const std::string nft = program({"/usr/sbin/nft", "/sbin/nft"});
    const std::string nsenter = program({"/usr/bin/nsenter", "/bin/nsenter"});

private:
    static void check(bool done, const std::string& what) {
        if (!done) throw std::runtime_error("could not set up the hosts: " + what);
    }
    std::string table() const { return "particion" + tag; }
    std::string output(const std::vector<std::string>& argv) const {
        ChildOptions options;
        options.outFile = scratch / "output";
        ChildProcess child(argv, options);
        child.waitExit(10s);
        return readFile(scratch / "output");
    }
    // Five /24 links in 10.0.0.0/8 that no address of this host is in yet:
    // other runs of the test, at the same time or left behind, keep theirs.
    void chooseAddresses(std::random_device& seed) {
        const std::string taken = output({ip, "-4", "-o", "addr", "show"});
        for (int attempt = 0; attempt < 50; ++attempt) {
            net = "10." + std::to_string(seed() % 200 + 20) + ".";
            firstSubnet = static_cast<int>(seed() % 48) * 5;
            bool free = true;
            for (int subnet = 1; subnet <= 5; ++subnet)
                free = free && taken.find(" " + net + std::to_string(firstSubnet + subnet) + ".") == std::string::npos;
            if (free) return;
        }
        throw std::runtime_error("could not set up the hosts: no free addresses in 10.0.0.0/8");
    }
    // `argv` in the network namespace `ns`, or on this host when `ns` is
    // empty. nsenter enters that namespace alone: `ip netns exec` and
    // `ip -n` also make a mount namespace whose root they mark a slave,
    // which fails where / is no mount point (in a chroot).
    std::vector<std::string> inNamespace(const std::string& ns, std::vector<std::string> argv) const {
        if (ns.empty()) return argv;
        std::vector<std::string> entered = {nsenter, "--net=/run/netns/" + ns};
        if (nsenter.empty()) entered = {ip, "netns", "exec", ns};
        entered.insert(entered.end(), argv.begin(), argv.end());
        return entered;
    }
    // A veth pair between `left` ("" for this host) and `right`, on
    // 10.X.subnet.0/24. Removing either end removes the pair; one left on
    // this host is removed by its own undo, one moved away with its namespace.
    void link(const std::string& left, const std::string& right, int subnet) {
        const std::string l = "pz" + tag + "l" + std::to_string(subnet), r = "pz" + tag + "r" + std::to_string(subnet);
        check(run({ip, "link", "add", l, "type", "veth", "peer", "name", r}), "veth " + l);
        made.emplace_back(std::vector<std::string>{ip, "link", "del", l});
        if (!left.empty()) check(run({ip, "link", "set", l, "netns", name(left)}), "move " + l);
        check(run({ip, "link", "set", r, "netns", name(right)}), "move " + r);
        const std::string leftNamespace = left.empty() ? "" : name(left);
        check(run(inNamespace(leftNamespace, {ip, "addr", "add", address(subnet, 1) + "/24", "dev", l})),
              "address " + l);
        check(run(inNamespace(leftNamespace, {ip, "link", "set", l, "up"})), "up " + l);
        check(run(inNamespace(name(right), {ip, "addr", "add", address(subnet, 2) + "/24", "dev", r})), "address " + r);
        check(run(inNamespace(name(right), {ip, "link", "set", r, "up"})), "up " + r);
    }

    std::string tag, net;
    int firstSubnet = 0;  // the links are 10.X.(firstSubnet + 1..5).0/24
    // A namespace's removal takes the links in it with it; a link's removal
    // then finds nothing and does nothing, so the order does not matter.
    std::vector<Made> made;
    TempDir scratch;
};

// A server of ours inside a namespace, reached from here at `address`.
class Remote {
public:
    Remote(const Hosts& hosts, const std::string& host, const std::string& address, const std::string& board)
        : address(address) {
        ChildOptions options;
        options.workingDirectory = dir.path();
        options.outFile = dir / "out";
        options.errFile = dir / "err";
        auto argv = hosts.in(host);
        argv.insert(argv.end(), {PIZARRA_BIN, std::to_string(serverPort), board});
        process = ChildProcess(argv, options);
        if (!waitFor(cat(consoleLine::listening, "\n"), 1, 30s))
            throw std::runtime_error("the server in " + host + " did not start: " + out());
    }
    std::string out() const { return readFile(dir / "out"); }
    pid_t pid() const { return process.pid(); }
    bool waitFor(std::string_view needle, std::size_t times = 1, Millis limit = 10s) const {
        return eventually([&] { return countOf(out(), needle) >= times; }, limit);
    }
    LineClient greeted() const {
        Endpoint endpoint;
        ::inet_pton(AF_INET, address.c_str(), &endpoint.address);
        endpoint.port = serverPort;
        LineClient client(endpoint);
        client.greet();
        return client;
    }

private:
    TempDir dir;
    std::string address;
    ChildProcess process;
};

// Bytes a process's sockets to `address`:`port` hold that the peer has not
// acknowledged, as its network namespace's /proc/net/tcp shows them (the
// closed sockets the kernel still sends for included).
std::size_t unacknowledgedTo(pid_t pid, const std::string& address, std::uint16_t port) {
    in_addr peer{};
    ::inet_pton(AF_INET, address.c_str(), &peer);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", peer.s_addr, port);
    std::size_t total = 0;
    for (const TcpEntry& entry : tcpTable("/proc/" + std::to_string(pid) + "/net/tcp"))
        if (entry.remote == wanted) total += entry.sendQueue;
    return total;
}

class HostsApart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (RedisServer::program().empty()) GTEST_SKIP() << "redis-server is not installed";
        try {
            hosts = std::make_unique<Hosts>();
        } catch (const std::exception& error) {
            GTEST_SKIP() << error.what();
        }
        if (hosts->nft.empty()) GTEST_SKIP() << "nft is not installed";
        RedisOptions where;
        where.launcher = hosts->in("r");
        where.bind = "0.0.0.0";
        where.address = hosts->address(1, 2);
        where.port = 6379;
        redisServer = std::make_unique<RedisServer>(where);
    }

    std::unique_ptr<Hosts> hosts;
    std::unique_ptr<RedisServer> redisServer;
};

TEST_F(HostsApart, PartitionedServerRecoversAndTheOtherIsUnaffected) {
    RedisServer& redis = *redisServer;
    const std::string query = "/board?timeout=1000";
    Remote a(*hosts, "a", hosts->address(2, 2), "redis://" + hosts->address(4, 1) + ":6379" + query);
    Remote b(*hosts, "b", hosts->address(3, 2), "redis://" + hosts->address(5, 1) + ":6379" + query);
    const std::string greetingRight = cat(consoleLine::greetingRight, "\n");
    LineClient drawerA = a.greeted(), quietA = a.greeted(), drawerB = b.greeted();
    ASSERT_TRUE(a.waitFor(greetingRight, 2));
    ASSERT_TRUE(b.waitFor(greetingRight, 1));
    ASSERT_TRUE(moreSessionsWait(a.pid(), 0, 2) && moreSessionsWait(b.pid(), 0));
    drawerA.send("desde a\n");
    ASSERT_EQ(drawerB.readLine(10s), "desde a");
    ASSERT_EQ(quietA.readLine(10s), "desde a");

    hosts->partition("a", 4);
    drawerB.send("durante el corte\n");
    LineClient newcomerB = b.greeted();
    EXPECT_EQ(newcomerB.readLine(10s), "desde a");
    EXPECT_EQ(newcomerB.readLine(10s), "durante el corte");
    EXPECT_EQ(quietA.readFor(1500ms), "");  // what a cannot see, it cannot relay
    drawerA.send("aislada\n");
    ASSERT_TRUE(a.waitFor(cat(consoleLine::sessionFailed, "IOError: redis ", hosts->address(4, 1), ":6379"), 1, 10s))
        << a.out();
    EXPECT_NE(a.out().find("no answer within 1000 ms"), std::string::npos) << a.out();
    ASSERT_TRUE(a.waitFor("Error siguiendo la pizarra.\r\n", 1, 10s)) << a.out();

    hosts->heal("a");
    ASSERT_TRUE(a.waitFor("Siguiendo la pizarra de nuevo\n", 1, 15s)) << a.out();
    // Going on after the last entry it saw, a's follower finds what b drew.
    EXPECT_EQ(quietA.readLine(10s), "durante el corte");
    LineClient newcomerA = a.greeted();
    EXPECT_EQ(newcomerA.readLine(10s), "desde a");
    EXPECT_EQ(newcomerA.readLine(10s), "durante el corte");
    newcomerA.send("a de vuelta\n");
    // The batch whose reply was lost may reach Redis once the link heals,
    // and b then before the figure after it.
    EXPECT_TRUE(receivesNewest(drawerB, "a de vuelta", 10s, "aislada\na de vuelta\n"));
    EXPECT_EQ(countOf(b.out(), consoleLine::sessionFailed), 0u) << b.out();
    EXPECT_EQ(countOf(b.out(), "Error siguiendo"), 0u) << b.out();
    // The batch sent into the partition never reached Redis: its connection
    // was reset when the session gave up on it.
    EXPECT_EQ(redis.figures("board"), "desde a\ndurante el corte\na de vuelta\n");
}

// A session that reported its append as failed left nothing behind that
// could reach Redis later: its connection was reset, not closed with its
// commands still queued in the kernel.
TEST_F(HostsApart, NoFigureReportedAsFailedReachesTheStreamOnceTheLinkHeals) {
    RedisServer& redis = *redisServer;
    const std::string redisAddress = hosts->address(4, 1);
    Remote a(*hosts, "a", hosts->address(2, 2), "redis://" + redisAddress + ":6379/board?timeout=1000");
    std::vector<LineClient> drawers;
    for (int i = 0; i < 3; ++i) drawers.push_back(a.greeted());
    for (int i = 0; i < 3; ++i) drawers[i].send(cat("antes ", std::to_string(i), "\n"));
    ASSERT_TRUE(eventually([&] { return countOf(redis.figures("board"), "\n") == 3; }, 10s)) << a.out();
    const std::string before = redis.figures("board");

    hosts->partition("a", 4);
    for (int i = 0; i < 3; ++i) drawers[i].send(cat("fallida ", std::to_string(i), "\n"));
    ASSERT_TRUE(a.waitFor(consoleLine::sessionFailed, 3, 15s)) << a.out();
    ASSERT_TRUE(a.waitFor("Error siguiendo la pizarra.\r\n", 1, 10s)) << a.out();
    hosts->heal("a");
    ASSERT_TRUE(a.waitFor("Siguiendo la pizarra de nuevo\n", 1, 15s)) << a.out();
    // Whatever a's kernel still had to send to Redis has been delivered.
    EXPECT_TRUE(eventually([&] { return unacknowledgedTo(a.pid(), redisAddress, 6379) == 0; }, 30s));
    LineClient after = a.greeted();
    after.send("despues\n");
    ASSERT_TRUE(eventually([&] { return redis.figures("board").ends_with("despues\n"); }, 10s)) << a.out();
    EXPECT_EQ(redis.figures("board"), before + "despues\n") << a.out();
}

}  // namespace
