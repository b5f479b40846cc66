/*
 * Moves or closes an owned descriptor, leaving -1 behind so that no descriptor is closed twice.
 */
#include "Fd.h"

#include <utility>

#include <unistd.h>

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept { return std::exchange(fd, -1); }

void Fd::reset() noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}
