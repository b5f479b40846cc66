// Programs the tests and the benchmark start, such as the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct ChildOptions {
    std::filesystem::path workingDirectory;  // empty: this process's
    // Where standard output and error go, truncated first; empty: thrown
    // away, as a full pipe would stall the child.
    std::filesystem::path outFile, errFile;
    long fileSizeLimit = 0;    // above 0: RLIMIT_FSIZE for the child
    long descriptorLimit = 0;  // above 0: RLIMIT_NOFILE for the child, soft and hard
    // 0 and above: standard output goes to this descriptor of ours instead.
    int outDescriptor = -1;
    // Left closed in the child: any of 0, 1 and 2.
    std::vector<int> closedDescriptors;
    // The child's whole environment, "NAME=value" each; none: this process's.
    std::optional<std::vector<std::string>> environment;
    // 0 and above: this descriptor of ours becomes the child's descriptor
    // 3, passed as systemd passes a listening socket: LISTEN_PID (the
    // child's own pid) and LISTEN_FDS=`listenFds` are added to its
    // environment.
    int listenDescriptor = -1;
    std::string listenFds = "1";
    // A command, by its full path, that runs the child's own in its place
    // (as `setpriv ... --` does); the child's pid is then the command's.
    std::vector<std::string> runUnder;
};

// A child in a process group of its own, with standard input from
// /dev/null. Its group is killed and the child reaped on destruction; the
// kernel kills it should this process die first.
class ChildProcess {
public:
    ChildProcess() = default;
    // Runs argv[0] with `argv` and returns at once. Must be called from the
    // main thread: the kernel ties the child's death signal to the thread
    // that forked it.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return id; }
    bool running();
    // The exit code, or 128 + the signal that ended it; nothing while it
    // runs, or if it still runs after `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    // Kills its process group and reaps it.
    void stop();

private:
    pid_t id = -1;
    std::optional<int> status;
};

struct Launched {
    ChildProcess process;
    std::uint16_t port = 0;
    std::chrono::steady_clock::duration startup{};  // from the start to the check's success
    // What the attempts that gave up wrote to the output file, in order:
    // a line said once (a board repaired at start-up) is not lost when the
    // port was taken meanwhile and the program started again.
    std::string earlierOut;
};

using ArgvForPort = std::function<std::vector<std::string>(std::uint16_t port)>;
// Waits until the child, just started on `port`, listens (true), or has
// given up, as when another process took the port meanwhile (false).
using ListenCheck = std::function<bool(ChildProcess& child, std::uint16_t port)>;

// Starts argvFor(port) on a free port until one start passes `listens`;
// throws after `attempts` starts that did not.
Launched launchListening(const ArgvForPort& argvFor, const ChildOptions& options, const ListenCheck& listens,
                         std::string_view what, int attempts = 10);
