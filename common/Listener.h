// A listening TCP socket on every local address, as the server and the
// bridge open theirs.
#pragma once

#include <cstdint>

#include "common/Fd.h"

// One IPv6 socket that takes IPv4 clients as mapped addresses, or plain
// IPv4 where the host has no IPv6; non-blocking, close-on-exec, with
// SO_REUSEADDR so that a restart is not kept waiting by the connections of
// the last run. Port 0 lets the system pick one. Throws IOError.
Fd listenOnAllAddresses(std::uint16_t port, int backlog);

// The port a listening socket got. Throws IOError.
std::uint16_t portOf(const Fd& listener);
