/*
 * Measures a process from outside through its /proc entries and its CPU clock. Figures kept per
 * thread are gathered by walking the task directory, the others come from one file or call. A
 * directory that cannot be opened throws in contextSwitches, but gives 0 in openDescriptors and an
 * empty list in blockedSystemCalls.
 */
#include "Proc.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Files.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

fs::path procOf(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The sum of the numbers after `key` on the lines of a status text that hold it.
long sumOf(const std::string& status, std::string_view key) {
    // stol skips the blanks after the key and stops at the unit, so "VmRSS:   5120 kB" adds 5120.
    // No matching line gives 0.
    long sum = 0;
    for (const std::string_view line : splitLines(status))
        if (const auto at = line.find(key); at != std::string_view::npos)
            sum += std::stol(std::string(line.substr(at + key.size())));
    return sum;
}

}  // namespace

long cpuTicks(pid_t pid) {
    const std::string stat = readFile(procOf(pid) / "stat");
    // The command name may hold spaces: the fields count from its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("unreadable /proc stat of " + std::to_string(pid));
    // Skips the parenthesis and the space after it, so the first field read is number 3, the
    // state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index == 14 || index == 15) ticks += std::stol(field);  // utime, stime
    return ticks;
}

double cpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0)
        throw std::runtime_error("no CPU clock for process " + std::to_string(pid));
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long contextSwitches(pid_t pid) {
    // The key is the common ending of the voluntary_ and nonvoluntary_ lines, so sumOf adds both:
    // 12 and 3 give 15 for a thread.
    long switches = 0;
    // A thread that ends meanwhile leaves an empty status.
    for (const auto& task : fs::directory_iterator(procOf(pid) / "task"))
        switches += sumOf(readFile(task.path() / "status"), "ctxt_switches:");
    return switches;
}

long residentKiB(pid_t pid) {
    const std::string status = readFile(procOf(pid) / "status");
    // Checked first because sumOf would return 0, which looks like a measurement. A zombie, for
    // one, has no such line.
    if (status.find("VmRSS:") == std::string::npos)
        throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
    return sumOf(status, "VmRSS:");
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code error;
    fs::directory_iterator entries(procOf(pid) / "fd", error);
    if (error) return 0;
    return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

std::vector<std::vector<unsigned long>> blockedSystemCalls(pid_t pid) {
    std::vector<std::vector<unsigned long>> calls;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(procOf(pid) / "task", error)) {
        // "running", or "-1 sp pc" outside a system call
        std::istringstream fields(readFile(task.path() / "syscall"));
        std::vector<unsigned long> call;
        std::string field;
        if (fields >> field && !field.empty() && std::isdigit(static_cast<unsigned char>(field[0]))) {
            call.push_back(std::stoul(field));
            while (fields >> field) call.push_back(std::stoul(field, nullptr, 16));
            // The line ends with the stack pointer and program counter, which this cuts off. A
            // thread outside a call skips this block and still adds its empty entry.
            call.resize(7);  // the number and six arguments
        }
        calls.push_back(std::move(call));
    }
    return calls;
}
