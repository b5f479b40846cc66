// TCP on the loopback interface: the tests and the benchmark never leave
// the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "common/Fd.h"

struct Endpoint {
    in_addr address{};  // in 127.0.0.0/8
    std::uint16_t port = 0;
};

// 127.0.0.1:`port`.
Endpoint loopback(std::uint16_t port);

// Blocking connect with TCP_NODELAY; throws on failure.
Fd connectTo(const Endpoint& endpoint);
// One connect that is closed at once; false when nobody listens.
bool probe(const Endpoint& endpoint);

// A listener on 127.0.0.1 with a port of the kernel's choice.
Fd listenLoopback(std::uint16_t& port);
Fd acceptOne(const Fd& listener);

// A port nothing listens on right now; someone may take it before we do.
std::uint16_t freePort();
// Whether `port` could be bound on every local address right now.
bool portIsFree(std::uint16_t port);

// One TCP socket as a /proc/net/tcp table lists it: its addresses as the
// kernel writes them ("0100007F:1F90", hexadecimal) and the bytes its send
// queue holds that the peer has not acknowledged.
struct TcpEntry {
    std::string local, remote;
    std::size_t sendQueue = 0;
    // Bytes not yet taken by the owner; of a listening socket, the
    // connections waiting to be accepted.
    std::size_t receiveQueue = 0;
    bool listening = false;
};
// Every socket of the table at `path` (/proc/net/tcp, /proc/PID/net/tcp6, …);
// none when it cannot be read.
std::vector<TcpEntry> tcpTable(const std::string& path);

// Bytes that the far end of the connected socket `fd` has sent or queued
// and `fd` has not taken yet (its send queue in /proc/net/tcp): above 0
// while a peer writes to a client that does not read. 0 when not found.
std::size_t peerUnsentBytes(int fd);
// The same for each of `fds`, the tables read once.
std::vector<std::size_t> peerUnsentBytes(const std::vector<int>& fds);

// Connections that wait in the accept queue of the socket listening on
// `port`; 0 when there is none.
std::size_t unacceptedConnections(std::uint16_t port);

// Waits until `fd` is readable or the deadline passes; false on time-out.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline);
