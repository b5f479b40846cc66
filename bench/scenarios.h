// The scenarios: each adds its rows and notes to the report.
#pragma once

#include "report.h"
#include "target.h"

void runHandover(Lab& lab, Report& report);
void runReplay(Lab& lab, Report& report);
void runIngest(Lab& lab, Report& report);
void runFanout(Lab& lab, Report& report);
void runFootprint(Lab& lab, Report& report);
void runStorm(Lab& lab, Report& report);
void runScaling(Lab& lab, Report& report);
void runFullHouse(Lab& lab, Report& report);
void runBurst(Lab& lab, Report& report);
void runZeroCopy(Lab& lab, Report& report);
void runStreamReplay(Lab& lab, Report& report);
void runStreamIngest(Lab& lab, Report& report);
void runStreamFanout(Lab& lab, Report& report);
void runStreamFootprint(Lab& lab, Report& report);
void runStreamFailover(Lab& lab, Report& report);

// One sender connected to `senderAt`, the silent clients to `receiversAt`
// (the same server, or another on the same board): the fanout rows under
// `scenario`, the two overheads against `phaseTargetMs`.
void fanoutRows(Lab& lab, Report& report, const std::string& scenario, const Endpoint& senderAt,
                const Endpoint& receiversAt, double phaseTargetMs);

// Connects `count` clients that then stay silent. With `greet`, each one
// greets and is checked to be taken by a worker (it receives the board's
// first line; a client turned away is retried), in small batches so that the
// server's accept queue never overflows; `greeted` is when each got its first
// line, about when its worker started its first pause. Without, they only
// connect (for a peer that speaks no protocol), and `acceptor`'s descriptors
// are counted to pace the connects, as nothing else shows what it accepted.
// A `spread` spaces the greetings out over that time, so that the workers'
// pauses end at phases all over their period, as with clients that come
// one by one.
struct SilentClients {
    std::vector<LineClient> sockets;
    std::vector<Clock::time_point> greeted;
};
SilentClients connectSilent(const Endpoint& endpoint, std::size_t count, bool greet, const std::string& what,
                            pid_t acceptor = -1, Clock::duration spread = Clock::duration::zero());
