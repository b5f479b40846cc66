// What /proc tells about a running process. Each throws when the process
// is not there to be read.
#pragma once

#include <cstddef>
#include <vector>

#include <sys/types.h>

// User and system time of all its threads, in clock ticks (sysconf(_SC_CLK_TCK) a second).
long cpuTicks(pid_t pid);
// Total CPU time of all its threads, to the nanosecond.
double cpuSeconds(pid_t pid);
// Voluntary and involuntary context switches of all its threads.
long contextSwitches(pid_t pid);
// VmRSS.
long residentKiB(pid_t pid);
// Entries of /proc/<pid>/fd; 0 when they cannot be read.
std::size_t openDescriptors(pid_t pid);
// The system call each thread is blocked in, with its arguments (number
// first); empty for a thread that runs or has just ended.
std::vector<std::vector<unsigned long>> blockedSystemCalls(pid_t pid);
