/*
 * Starts a child program in a process group of its own, ends it again, and reads CPU time, memory
 * and descriptor counts of processes by pid. The child's handle is one pid, with -1 meaning that
 * there is nothing to signal or reap: a fork sets it, a move hands it on, and it is cleared once
 * the child is found gone. The measuring functions share no state with that handle and take
 * whatever pid they are given.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void becomeChild(const std::vector<char*>& argv, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call took effect would never trigger the death signal; a
    // changed parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // With standard descriptors closed in the parent, open may return 0, 1 or 2 itself;
        // closing that one would undo the redirection.
        if (devNull > STDERR_FILENO) ::close(devNull);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    // Built before the fork, since growing a vector allocates and the child must not. The pointers
    // borrow the strings of `argv`, and the null ends the list for execv.
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) becomeChild(pointers, parent);
    // Also from this side, so that a kill of the group right away finds it.
    ::setpgid(pid_, pid_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, or its pid would be lost and nobody could reap it.
        // This may block as long as stop() does.
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    // Zero means still running. Otherwise the child has just been reaped or cannot be waited for,
    // so the pid is dropped: the kernel may reuse it, and a later stop() must not signal a
    // stranger.
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

void ChildProcess::stop() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGTERM);
    // 200 tries 5 ms apart give the group about one second to end on SIGTERM before SIGKILL
    // follows.
    for (int tries = 0; tries < 200; ++tries) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

double cpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0)
        throw std::runtime_error("no CPU clock for process " + std::to_string(pid));
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double statCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields count from its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("unreadable /proc stat of " + std::to_string(pid));
    // Skips the parenthesis and the space after it, so the first word read is field 3. In "42 (a
    // b) S 1 ..." that is "S"; utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The kernel gives the figure in kB, and stod stops at the unit: "VmRSS: 204800 kB" becomes 200.
double residentMiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    // An unreadable directory, as when the process has ended, counts as 0 instead of throwing.
    if (error) return 0;
    return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Raises the soft limit to the hard one, which needs no privilege. Children inherit the limit, so
// it has to be called before they are started to count for them too. Failure leaves the limit as
// it was.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
