/*
 * Opens a number of connections and hands them back together, with a greeting time for each. Work
 * goes in batches of eight: a whole batch connects before any wait begins. Greeted clients are
 * then read one by one for their first line, while ungreeted ones are paced by the acceptor's
 * count of open descriptors, when its pid is given.
 */
#include <thread>

#include "Proc.h"
#include "scenarios.h"

namespace {

constexpr std::size_t greetingBatch = 8;
constexpr int admissionTries = 5;
constexpr auto firstLineBound = std::chrono::seconds(5);

LineClient connectGreeted(const Endpoint& endpoint) {
    LineClient client(endpoint);
    if (!client.trySend(greeting)) throw std::runtime_error("greeting not sent");
    return client;
}

// A worker that has just let its client go may not show itself idle yet, so
// a connection turned away is tried again.
void awaitAdmission(const Endpoint& endpoint, LineClient& client, Clock::time_point& greeted) {
    // Each try may wait the full five seconds for a line.
    for (int attempt = 0; attempt < admissionTries; ++attempt) {
        if (client.readLine(firstLineBound)) {
            greeted = Clock::now();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Assigned through the reference, so the new connection keeps the old one's index, which
        // ties it to its greeted time.
        client = connectGreeted(endpoint);
    }
    throw std::runtime_error("a client got no board line: are all workers busy?");
}

// A listener with a short accept queue drops the connects past it, and the
// kernel retries them only a second later.
void awaitAccepted(pid_t acceptor, std::size_t descriptors) {
    // Running out of time is not an error here: the caller goes on with its next batch.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (openDescriptors(acceptor) < descriptors && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

SilentClients connectSilent(const Endpoint& endpoint, std::size_t count, bool greet, const std::string& what,
                            pid_t acceptor, Clock::duration spread) {
    const auto start = Clock::now();
    // Counted before the first connect: with 12 descriptors open, the first batch of 8 waits for
    // 20.
    const std::size_t descriptorsBefore = acceptor >= 0 ? openDescriptors(acceptor) : 0;
    SilentClients clients;
    clients.sockets.reserve(count);
    clients.greeted.resize(count, Clock::now());
    Progress progress(what, count);
    for (std::size_t first = 0; first < count; first += greetingBatch) {
        const std::size_t end = std::min(count, first + greetingBatch);
        for (std::size_t index = first; index < end; ++index)
            clients.sockets.push_back(greet ? connectGreeted(endpoint) : LineClient(endpoint));
        if (greet)
            for (std::size_t index = first; index < end; ++index)
                awaitAdmission(endpoint, clients.sockets[index], clients.greeted[index]);
        else if (acceptor >= 0)
            awaitAccepted(acceptor, descriptorsBefore + end);
        progress.update(end);
        // With 1000 clients over 600 ms, the first batch ends at 4.8 ms and the last at 600 ms. A
        // zero spread adds no wait.
        std::this_thread::sleep_until(start + spread * end / std::max<std::size_t>(count, 1));
    }
    return clients;
}
