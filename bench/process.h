// Processes the benchmark starts, and what /proc tells about them.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// A child in a process group of its own, with its output thrown away (a
// full pipe would stall the server). Stopped by the destructor, and killed
// by the kernel should the benchmark die first.
class ChildProcess {
public:
    ChildProcess() = default;
    // Must be called from the main thread: the kernel ties the child's
    // death signal to the thread that forked it.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
};

// Total CPU time of all the threads of `pid`, to the nanosecond.
double cpuSeconds(pid_t pid);
// utime + stime from /proc/<pid>/stat, in seconds (clock-tick resolution).
double statCpuSeconds(pid_t pid);
// VmRSS from /proc/<pid>/status.
double residentMiB(pid_t pid);
// Entries of /proc/<pid>/fd.
std::size_t openDescriptors(pid_t pid);

// Lets one process hold a thousand sockets and more.
void raiseDescriptorLimit();
