/*
 * Starts a program by fork and exec and follows it until it is reaped. Prepared builds the strings
 * and pointer arrays before the fork; the child then only sets up descriptors, limits and
 * directory and execs, leaving with 127 if a checked step fails. In the parent, running() is the
 * non-blocking look that records the exit code, and waitExit() and stop() rest on it.
 * launchListening() repeats the start on fresh ports until the caller's check passes.
 */
#include "ChildProcess.h"

#include "Files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Fd.h"
#include "Loopback.h"

namespace {

// The largest 64-bit value, 2^64 - 1, has 20 digits, so any pid fits.
constexpr std::size_t pidDigits = 20;

std::size_t countOf(char** variables) {
    std::size_t count = 0;
    while (variables[count] != nullptr) ++count;
    return count;
}

// What the child needs, made before fork: after it only async-signal-safe
// calls are allowed.
struct Prepared {
    std::vector<std::string> argv;
    // Points into the strings of `argv`, which must not change afterwards; a copy of this struct
    // would still point into the original.
    std::vector<char*> pointers;
    std::string workingDirectory, outFile, errFile;
    long fileSizeLimit, descriptorLimit;
    int outDescriptor;
    std::vector<int> closedDescriptors;
    std::optional<std::vector<std::string>> environment;
    std::vector<char*> environmentPointers;
    int listenDescriptor;
    char* listenPid = nullptr;  // the digits of LISTEN_PID, written in the child

    Prepared(const std::vector<std::string>& arguments, const ChildOptions& options)
        : argv(options.runUnder),
          workingDirectory(options.workingDirectory.string()),
          outFile(options.outFile.empty() ? "/dev/null" : options.outFile.string()),
          errFile(options.errFile.empty() ? "/dev/null" : options.errFile.string()),
          fileSizeLimit(options.fileSizeLimit),
          descriptorLimit(options.descriptorLimit),
          outDescriptor(options.outDescriptor),
          closedDescriptors(options.closedDescriptors),
          environment(options.environment),
          listenDescriptor(options.listenDescriptor) {
        // `runUnder` is already in front: {"/bin/a", "--"} and {"/bin/b", "7"} run /bin/a with the
        // arguments -- /bin/b 7.
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (argv.empty()) throw std::invalid_argument("a child needs a program");
        for (auto& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        if (listenDescriptor >= 0) {
            // execve replaces the whole environment, so this process's variables are copied before
            // two are added.
            if (!environment) environment.emplace(::environ, ::environ + countOf(::environ));
            environment->push_back("LISTEN_FDS=" + options.listenFds);
            // The pid is known only after fork, when nothing may be allocated, so blanks hold its
            // place. This entry goes in last, because back() must be the string that `listenPid`
            // points into.
            environment->push_back("LISTEN_PID=" + std::string(pidDigits, ' '));
            listenPid = environment->back().data() + std::string_view("LISTEN_PID=").size();
        }
        if (environment) {
            for (auto& variable : *environment) environmentPointers.push_back(variable.data());
            environmentPointers.push_back(nullptr);
        }
    }
};

// The copy made by dup2 does not carry close-on-exec, so `target` survives the exec while the
// descriptor opened here does not.
bool redirect(const std::string& file, int flags, int target) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
    return fd >= 0 && ::dup2(fd, target) >= 0;
}

// In the child, after fork: only async-signal-safe calls. The descriptor
// is moved to 3 without close-on-exec, and the pid written in its place.
void passListener(Prepared& prepared) {
    // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so a
    // listener already at 3 has the flag cleared instead.
    constexpr int first = 3;
    if (prepared.listenDescriptor == first ? ::fcntl(first, F_SETFD, 0) != 0
                                           : ::dup2(prepared.listenDescriptor, first) != first)
        ::_exit(127);
    // Digits come out lowest first and are copied back reversed: pid 4072 gives 2, 7, 0, 4 and is
    // stored as "4072". The terminator cuts off the blanks left over.
    char digits[pidDigits];
    std::size_t count = 0;
    for (auto pid = static_cast<unsigned long>(::getpid()); pid > 0 || count == 0; pid /= 10)
        digits[count++] = static_cast<char>('0' + pid % 10);
    for (std::size_t i = 0; i < count; ++i) prepared.listenPid[i] = digits[count - 1 - i];
    prepared.listenPid[count] = '\0';
}

[[noreturn]] void becomeChild(Prepared& prepared, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before prctl
    ::setpgid(0, 0);
    constexpr int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
    // Done before the other redirections, which could replace the given descriptor if it is 0 or
    // 2. Should dup2 fail, `outFile` is used.
    const bool outGiven = prepared.outDescriptor >= 0 && ::dup2(prepared.outDescriptor, STDOUT_FILENO) >= 0;
    if (!redirect("/dev/null", O_RDONLY, STDIN_FILENO) ||
        (!outGiven && !redirect(prepared.outFile, writeFlags, STDOUT_FILENO)) ||
        !redirect(prepared.errFile, writeFlags, STDERR_FILENO))
        ::_exit(127);
    // Only after the redirections: open takes the lowest free number, so closing 0 to 2 earlier
    // would let it land there.
    for (const int fd : prepared.closedDescriptors) ::close(fd);
    if (prepared.listenDescriptor >= 0) passListener(prepared);
    // After the redirections, so that relative output paths mean the same files as in the parent,
    // while a relative program path is looked up in the new directory.
    if (!prepared.workingDirectory.empty() && ::chdir(prepared.workingDirectory.c_str()) != 0) ::_exit(127);
    if (prepared.fileSizeLimit > 0) {
        const auto bytes = static_cast<rlim_t>(prepared.fileSizeLimit);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Lowered only now, so that the opens and dup2 calls above are not held to it.
    if (prepared.descriptorLimit > 0) {
        const auto count = static_cast<rlim_t>(prepared.descriptorLimit);
        const rlimit limit{count, count};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Neither call searches PATH, and both return only on failure, which the parent sees as exit
    // code 127.
    if (prepared.environment)
        ::execve(prepared.pointers[0], prepared.pointers.data(), prepared.environmentPointers.data());
    else
        ::execv(prepared.pointers[0], prepared.pointers.data());
    ::_exit(127);
}

// exit(3) gives 3; death by SIGKILL, signal 9, gives 137.
int exitCodeOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

}  // namespace

// An empty command throws before any file is touched. With `outDescriptor` given, `outFile` is
// left as it is. A failed exec does not throw here: it shows later as an exit code.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    Prepared prepared(argv, options);
    // Emptied here too, so that whoever reads them right after the start
    // never sees what an earlier child in the same place wrote.
    for (const auto& file : {options.outFile, options.errFile})
        if (!file.empty() && (options.outDescriptor < 0 || file != options.outFile))
            Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)).reset();
    // Taken before the fork, so that the child can tell its real parent from the process that
    // adopts it.
    const pid_t parent = ::getpid();
    id = ::fork();
    if (id < 0) throw std::runtime_error(std::string("fork: ") + std::generic_category().message(errno));
    if (id == 0) becomeChild(prepared, parent);
    // Also from this side, so that a kill of the group right away finds it.
    ::setpgid(id, id);
}

// The source is left with id -1, for which stop() does nothing, so one object alone owns the
// child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id(std::exchange(other.id, -1)), status(std::exchange(other.status, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be killed and reaped before its id is overwritten.
        stop();
        id = std::exchange(other.id, -1);
        status = std::exchange(other.status, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// Once a status is recorded waitpid is not called again, since the pid is reaped and may be given
// to another process.
bool ChildProcess::running() {
    if (id < 0 || status) return false;
    int waitStatus = 0;
    if (::waitpid(id, &waitStatus, WNOHANG) != id) return true;
    status = exitCodeOf(waitStatus);
    return false;
}

// Looks at least once, even with a limit of 0, then every 5 ms.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status;
}

// Asking running() first keeps kill away from a missing or reaped id. The negative id addresses
// the whole group, and the wait can block because SIGKILL cannot be caught.
void ChildProcess::stop() {
    if (!running()) return;
    ::kill(-id, SIGKILL);
    int waitStatus = 0;
    if (::waitpid(id, &waitStatus, 0) == id) status = exitCodeOf(waitStatus);
}

Launched launchListening(const ArgvForPort& argvFor, const ChildOptions& options, const ListenCheck& listens,
                         std::string_view what, int attempts) {
    std::string earlierOut;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint16_t port = freePort();
        const auto argv = argvFor(port);
        const auto started = std::chrono::steady_clock::now();
        ChildProcess process(argv, options);
        if (listens(process, port))
            return {std::move(process), port, std::chrono::steady_clock::now() - started, std::move(earlierOut)};
        // Stopped before its output is read, so that nothing more is written, and read before the
        // next start, which empties the file.
        process.stop();
        if (!options.outFile.empty()) earlierOut += readFile(options.outFile);
    }
    throw std::runtime_error(std::string(what) + " did not start listening in " + std::to_string(attempts) +
                             " attempts");
}
