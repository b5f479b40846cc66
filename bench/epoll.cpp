/*
 * Keeps one epoll instance in which each descriptor carries an index chosen by the caller.
 * Watching is level-triggered, so input left unread is reported again by the next wait.
 */
#include "epoll.h"

#include <algorithm>
#include <stdexcept>

#include <sys/epoll.h>

Epoll::Epoll() : instance(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!instance.valid()) throw std::runtime_error("epoll_create1");
}

void Epoll::watch(int fd, std::uint32_t index) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = index;
    if (::epoll_ctl(instance.get(), EPOLL_CTL_ADD, fd, &event) != 0) throw std::runtime_error("epoll_ctl");
}

void Epoll::forget(int fd) {
    if (::epoll_ctl(instance.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) throw std::runtime_error("epoll_ctl");
}

std::vector<std::uint32_t> Epoll::wait(Clock::time_point deadline) {
    // Rounded up so as not to wake just short of the deadline, and held at 0 because epoll_wait
    // takes -1 as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    epoll_event events[256];
    const int ready = ::epoll_wait(instance.get(), events, 256, static_cast<int>(std::max<long>(left, 0)));
    std::vector<std::uint32_t> indexes;
    // An interrupted wait returns -1 and so gives an empty list, like a time-out.
    for (int index = 0; index < ready; ++index) indexes.push_back(events[index].data.u32);
    return indexes;
}
