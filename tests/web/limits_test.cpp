// The bridge's bounds, on their own: the token bucket, the refusals'
// summary, client addresses and the console's queue.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ColaDeConsola.h"
#include "Cubeta.h"
#include "Rechazos.h"
#include "Registro.h"
#include "Red.h"

namespace web {

namespace {

using namespace std::chrono_literals;

// The test passes every instant in as an argument, so an hour goes by without any sleeping and the
// results don't depend on how fast the machine is.
TEST(TokenBucket, LetsABurstThroughThenTheRate) {
    const auto start = Cubeta::Clock::time_point{};
    Cubeta bucket(20, 100, start);
    int taken = 0;
    while (bucket.tomar(1, start)) ++taken;
    EXPECT_EQ(taken, 100) << "the burst";
    EXPECT_FALSE(bucket.tomar(1, start + 10ms)) << "a fifth of a token has flowed in";
    // The refused try at 10 ms must not cost what had already flowed in: 0.2 of a token by then
    // and 0.8 over the next 40 ms make up this one.
    EXPECT_TRUE(bucket.tomar(1, start + 50ms)) << "one token after 1/20 s";
    // At 20 a second an hour would bring 72000 tokens, but the bucket stops at 100. Taking them
    // all empties it, so the next try at the same instant fails.
    EXPECT_TRUE(bucket.tomar(100, start + 1h)) << "full again, never more";
    EXPECT_FALSE(bucket.tomar(1, start + 1h));
    EXPECT_FALSE(bucket.tomar(200, start + 2h)) << "more than the bucket holds never passes";
}

// However many addresses, the console says a few refusals whole a second
// and sums the rest by reason.
TEST(RefusalSummary, SaysAFewLinesASecondAndSumsTheRestByReason) {
    // Declared before the object whose callback appends to it, so it outlives that callback.
    std::vector<std::string> said;
    Rechazos refusals([&](std::string_view line) { said.emplace_back(line); }, 2);
    const auto start = Rechazos::Clock::time_point{} + 1h;
    // Only "uno 0" is said. The other four repeat its reason and address within the same second
    // and are counted, although the second line allowed is still free for "dos".
    for (int i = 0; i < 5; ++i) refusals.rechazar("host", "192.0.2.1", "uno " + std::to_string(i), start + i * 100ms);
    refusals.rechazar("origin", "192.0.2.2", "dos", start + 50ms);
    for (int i = 0; i < 1000; ++i)
        refusals.rechazar("host", "198.51.100." + std::to_string(i), "otra", start + 60ms);  // past the two a second
    // The second is not over at 900 ms, so this call must add nothing; the sum comes with the one
    // at 1500 ms.
    refusals.resumir(start + 900ms);
    EXPECT_EQ(said, (std::vector<std::string>{"uno 0", "dos"}));
    refusals.resumir(start + 1500ms);
    // 1004 is the 4 repeats of "uno" plus the 1000 from other addresses. The reason "origin" is
    // missing because its single refusal was shown.
    EXPECT_EQ(said, (std::vector<std::string>{"uno 0", "dos", "Rechazos no mostrados: host 1004"}));
    refusals.rechazar("host", "192.0.2.1", "uno otra vez", start + 1600ms);
    EXPECT_EQ(said.back(), "uno otra vez") << "a new second, a new line";
}

TEST(ClientAddress, IsTheIpv4AddressOrTheIpv6Slash64) {
    struct Case {
        const char* address;
        const char* key;
    };
    // An IPv4 address mapped into IPv6 must share its key with the plain form, and two hosts of
    // one /64 must share theirs, while the neighbouring /64 gets another.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(claveDeCliente(ip::make_address(c.address)), c.key) << c.address;
}

TEST(ClientNetworks, AreTheIpv4Slash24OrTheIpv6Slash48AndSlash56) {
    const auto of = [](const char* address) {
        std::vector<std::string> keys;
        for (const auto& red : redesDeCliente(ip::make_address(address)))
            keys.push_back(red.clave + " x" + std::to_string(red.veces));
        return keys;
    };
    EXPECT_EQ(of("192.0.2.7"), std::vector<std::string>{"192.0.2.0/24 x1"});
    EXPECT_EQ(of("::ffff:192.0.2.7"), std::vector<std::string>{"192.0.2.0/24 x1"});
    // A /56 keeps only the high byte of the fourth group, so 2ff becomes 200.
    EXPECT_EQ(of("2001:db8:1:2ff:aaaa::1"), (std::vector<std::string>{"2001:db8:1::/48 x4", "2001:db8:1:200::/56 x1"}));
    // An IPv4 client has a single wider network, hence two entries: its own key, then the /24,
    // which carries the limit of 64.
    const auto cupos = cuposDe(ip::make_address("192.0.2.7"), "192.0.2.7", 16, 64);
    ASSERT_EQ(cupos.size(), 2u);
    EXPECT_EQ(cupos[1].maximo, 64u);
}

TEST(Networks, ContainWhatTheOperatorNamed) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.3.4.5", true},        {"127.0.0.0/8", "::ffff:127.0.0.1", true},
        {"127.0.0.0/8", "128.0.0.1", false},       {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},           {"::1", "::1", true},
        {"2001:db8::/32", "2001:db8:ff::1", true}, {"2001:db8::/32", "2001:db9::1", false},
        {"0.0.0.0/0", "203.0.113.1", true},        {"0.0.0.0/0", "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        const auto network = leerRed(c.network);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(network) << c.network;
        EXPECT_EQ(network->contiene(ip::make_address(c.address)), c.inside) << c.network << " " << c.address;
    }
    for (const char* bad : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3.4/8/8"})
        EXPECT_FALSE(leerRed(bad)) << bad;
    // The chain read from the right across every field: the right-most
    // address that is no trusted proxy.
    Redes proxies;
    proxies.redes = {*leerRed("10.0.0.0/8")};
    struct Chain {
        // One element is a whole field, which may itself list several addresses separated by
        // commas.
        std::vector<std::string_view> fields;
        const char* client;  // nullptr: refused
    };
    const Chain chains[] = {
        {{"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
        {{"198.51.100.1", "203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
        {{"6.6.6.6, 203.0.113.9", "10.0.0.3"}, "203.0.113.9"},
        {{"[2001:db8::1]"}, "2001:db8::1"},
        {{"10.0.0.4, 10.0.0.5"}, "10.0.0.4"},
        {{"unknown, 203.0.113.9"}, "203.0.113.9"},
        {{"203.0.113.9, unknown"}, nullptr},
        {{""}, nullptr},
    };
    for (const Chain& c : chains) {
        const auto client = clienteReenviado(c.fields, proxies);
        if (c.client == nullptr) {
            EXPECT_FALSE(client) << c.fields.back();
        } else {
            EXPECT_EQ(client, ip::make_address(c.client)) << c.fields.back();
        }
    }
}

// Standard output a pipe nobody reads: queueing never waits, what does
// not fit is counted, and once drained one line says how many were lost.
TEST(ConsoleQueue, DropsAndCountsWhatDoesNotFitAndSaysSoOnceDrained) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    {
        // The inner block destroys the queue before the pipe's ends are closed.
        ColaDeConsola queue(ends[1], 8192);
        const std::string line(99, 'l');
        for (int i = 0; i < 1000; ++i) queue.poner(line);  // returns although nobody reads
        EXPECT_FALSE(queue.vaciar(100ms)) << "nobody reads yet";
        const auto lost = queue.perdidas();
        // A 4096-byte pipe and an 8192-byte queue hold about 122 lines of 100 bytes, newline
        // included, so some 878 are lost; 800 leaves slack.
        EXPECT_GT(lost, 800u);
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        std::string got;
        char chunk[65536];
        // The read end doesn't block, so an empty pipe leads to a 10 ms sleep, and 500 rounds
        // bound the wait to about five seconds.
        for (int round = 0; round < 500 && got.find("perdidas") == std::string::npos; ++round) {
            const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
            if (n > 0)
                got.append(chunk, static_cast<std::size_t>(n));
            else
                ::usleep(10000);
        }
        EXPECT_TRUE(queue.vaciar(5s));
        // The notice may have been read only in part. Once the queue is drained, one read larger
        // than the pipe collects what is left.
        const ssize_t rest = ::read(ends[0], chunk, sizeof chunk);
        if (rest > 0) got.append(chunk, static_cast<std::size_t>(rest));
        EXPECT_TRUE(got.ends_with("\n" + avisoDePerdidas(lost) + "\n")) << got.substr(got.size() - 200);
        EXPECT_EQ(got.size(), (1000 - lost) * 100 + avisoDePerdidas(lost).size() + 1) << "whole lines only";
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace

}  // namespace web
