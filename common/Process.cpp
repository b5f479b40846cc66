#include "common/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Grows the process's descriptor table to `tamano` entries now, while only
// this thread runs: grown later, under a thousand threads, each doubling
// waits for the kernel's RCU grace period, which made start-up twice as
// slow. The table never shrinks.
void reservarTablaDeDescriptores(rlim_t tamano) {
    if (tamano == 0) return;
    const int ultimo = static_cast<int>(tamano - 1);
    if (::dup2(STDERR_FILENO, ultimo) == ultimo) ::close(ultimo);
}

}  // namespace

void openStandardDescriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one.
        if (const int nulo = ::open("/dev/null", O_RDWR); nulo != fd && nulo >= 0) ::close(nulo);
    }
}

void ignoreFailureSignals() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::int64_t raiseDescriptorLimit(std::int64_t necesarios) {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0) return necesarios;
    if (limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limite);
    }
    const auto hacen = static_cast<rlim_t>(necesarios);
    reservarTablaDeDescriptores(std::min(limite.rlim_cur, hacen));
    return static_cast<std::int64_t>(std::min<rlim_t>(limite.rlim_max, INT64_MAX));
}

void raiseDescriptorLimit() noexcept {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur >= limite.rlim_max) return;
    limite.rlim_cur = limite.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limite);
}

void requireDescriptors(std::int64_t minimo, std::string_view para) {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur >= static_cast<rlim_t>(minimo)) return;
    throw std::runtime_error("the descriptor limit " + std::to_string(limite.rlim_cur) + " cannot hold " +
                             std::string(para) + " (" + std::to_string(minimo) + " at least)");
}
