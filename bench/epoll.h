// Many sockets read from one thread: an epoll instance that says which of
// them are readable.
#pragma once

#include <cstdint>
#include <vector>

#include "common/Fd.h"
#include "stats.h"

class Epoll {
public:
    Epoll();
    // Watches `fd` for input; `index` is what wait() gives back for it.
    void watch(int fd, std::uint32_t index);
    void forget(int fd);
    // Indexes of the ready sockets, waiting at most until the deadline.
    std::vector<std::uint32_t> wait(Clock::time_point deadline);

private:
    Fd instance;
};
