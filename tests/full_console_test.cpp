// The console line of a full pool: said once an interval while every
// worker is busy or connections were refused, naming the addresses that
// hold the most sessions; never said while a worker is idle.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ServerFixture.h"
#include "process/Ocupacion.h"

namespace {

// One row for the unit test: who sits at each worker, how many refusals come before the report,
// and the exact line expected, or nullopt when nothing should be said.
struct Caso {
    const char* name;
    std::vector<const char*> sesiones;  // by worker; nullptr for an idle one
    int rechazadas;
    std::optional<std::string> linea;
};

TEST(Ocupacion, SaysOnlyWhenNoWorkerWasIdle) {
    // The rows fix the wording too: "estan" when every worker is busy, "estuvieron" when one is
    // idle again but refusals were counted. Equal counts are ordered by address, and in the last
    // row a, with 1 session, falls outside the five listed.
    const std::vector<Caso> casos = {
        {"all idle", {nullptr, nullptr}, 0, std::nullopt},
        {"one idle", {"10.0.0.1", nullptr, "10.0.0.2"}, 0, std::nullopt},
        {"one idle after refusals",
         {"10.0.0.1", nullptr, "10.0.0.1"},
         2,
         "Los 3 hilos estuvieron ocupados: 2 peticiones rechazadas en 10 s; mas sesiones: 10.0.0.1 (2)"},
        {"all busy, ties by address",
         {"10.0.0.3", "10.0.0.2", "10.0.0.3", "10.0.0.1"},
         0,
         "Los 4 hilos estan ocupados: 0 peticiones rechazadas en 10 s; mas sesiones: 10.0.0.3 (2) 10.0.0.1 (1) "
         "10.0.0.2 (1)"},
        {"the five that hold the most",
         {"a", "b", "b", "c", "c", "c", "d", "d", "d", "d", "e", "e", "e", "e", "e", "f", "f", "f", "f", "f", "f"},
         7,
         "Los 21 hilos estan ocupados: 7 peticiones rechazadas en 10 s; mas sesiones: f (6) e (5) d (4) c (3) b (2)"},
    };
    for (const Caso& caso : casos) {
        const std::vector<const char*> puestos = caso.sesiones;
        Ocupacion ocupacion(puestos.size(), [&](std::size_t i) { return puestos[i] != nullptr; });
        // Idle workers are given an address as well, "gone", which no expected line contains: a
        // session that has ended must not be counted among those held.
        for (std::size_t i = 0; i < puestos.size(); ++i) ocupacion.tomar(i, puestos[i] ? puestos[i] : "gone");
        for (int i = 0; i < caso.rechazadas; ++i) ocupacion.rechazar();
        EXPECT_EQ(ocupacion.informe(), caso.linea) << caso.name;
        // Rows with every worker still busy are left out here, since a full pool is reported again
        // even with no new refusals.
        if (!caso.linea || caso.linea->find(" estuvieron ") != std::string::npos) {
            EXPECT_EQ(ocupacion.informe(), std::nullopt) << caso.name << ": the refusals are counted once";
        }
    }
}

// A silent connection from 127.0.0.`host`, which holds a worker until it closes.
Fd connectFrom(int host, std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::runtime_error("socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The sum is done in host order before htonl: host 2 gives 127.0.0.2. The source port stays 0,
    // so bind lets the kernel choose one.
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(host));
    sockaddr_in to = from;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error(cat("connect from 127.0.0.", std::to_string(host)));
    return socket;
}

// Matches don't overlap, as the search resumes after each one. The needle must not be empty, or it
// would be found at the same place for ever.
std::size_t countOf(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// The refusals the full pool's lines have counted so far.
long refusalsSaid(std::string_view out) {
    static constexpr std::string_view count = " ocupados: ";
    long total = 0;
    // "est" matches both "estan" and "estuvieron". The counts are added up because the refusals
    // may be spread over several reports: 2 in one and 1 in the next give 3.
    for (auto at = out.find("Los 1000 hilos est"); at != std::string_view::npos;
         at = out.find("Los 1000 hilos est", at + 1)) {
        const auto line = out.substr(at, out.find('\n', at) - at);
        const auto number = line.find(count);
        // The output may end in a half-written line. Requiring the words after the number keeps a
        // cut one, such as the 2 of 25, out of the sum.
        if (number == std::string_view::npos || line.find(" peticiones rechazadas") == std::string_view::npos) continue;
        total += std::stol(std::string(line.substr(number + count.size())));
    }
    return total;
}

using FullConsole = ServerFixture;

// One short of full for a whole interval, nothing; then full, the line.
TEST_F(FullConsole, SaysWhoHoldsTheSessionsOnlyOnceEveryWorkerIsBusy) {
    struct Holder {
        int host;
        std::size_t sessions;
    };
    // The sessions add up to 1000, the size of the pool. The sixth address, with 40, is there to
    // be left off a list of five.
    const std::vector<Holder> holders = {{2, 300}, {3, 250}, {4, 200}, {5, 150}, {6, 60}, {7, 40}};
    constexpr std::size_t refused = 3;
    std::vector<Fd> held;
    for (const Holder& holder : holders)
        for (std::size_t i = 0; i < holder.sessions; ++i)
            if (&holder != &holders.back() || i > 0) held.push_back(connectFrom(holder.host, port()));
    ASSERT_TRUE(server->waitFor(cat(consoleLine::accepted, "\n"), held.size(), 60s));

    // A tick falls within any interval and a half.
    const auto idleUntil = std::chrono::steady_clock::now() + Ocupacion::intervalo * 3 / 2;
    EXPECT_FALSE(eventually([&] { return server->out().find(" ocupados: ") != std::string::npos; },
                            std::chrono::duration_cast<Millis>(idleUntil - std::chrono::steady_clock::now())))
        << "said with a worker idle";

    // The thousandth session, from the address that was one short, fills the pool. Its Fd must
    // stay in held, because closing it would free a worker.
    held.push_back(connectFrom(7, port()));
    ASSERT_TRUE(server->waitFor(cat(consoleLine::accepted, "\n"), held.size(), 10s));
    std::vector<Fd> turnedAway;
    for (std::size_t i = 0; i < refused; ++i) turnedAway.push_back(connectFrom(8, port()));
    ASSERT_TRUE(server->waitFor(cat(consoleLine::accepted, "\n"), held.size() + refused, 10s));
    // Waits for the exact sum, so a refusal counted twice would make the wait fail. Three
    // intervals leave time for the count to be split between two reports.
    ASSERT_TRUE(eventually([&] { return refusalsSaid(server->out()) == static_cast<long>(refused); },
                           std::chrono::duration_cast<Millis>(Ocupacion::intervalo * 3)))
        << server->out().substr(server->out().size() > 2000 ? server->out().size() - 2000 : 0);

    // A single snapshot, so that the counts below are compared over the same text even if the
    // server prints another report meanwhile.
    const std::string out = server->out();
    const std::string top =
        "; mas sesiones: 127.0.0.2 (300) 127.0.0.3 (250) 127.0.0.4 (200) 127.0.0.5 (150) 127.0.0.6 (60)\n";
    EXPECT_GE(countOf(out, top), 1u) << "the five addresses that hold the most, as IPv4";
    EXPECT_EQ(countOf(out, "127.0.0.7"), 0u);
    // Each report of a full pool must end in exactly this list; one with other addresses or counts
    // would make the two totals differ.
    EXPECT_EQ(countOf(out, "Los 1000 hilos estan ocupados: "), countOf(out, top));
    // Refused connections get the accepted line too, so 1000 held and 3 refused make 1003.
    EXPECT_EQ(countOf(out, cat(consoleLine::accepted, "\n")), held.size() + refused) << "no line changed";
}

}  // namespace
