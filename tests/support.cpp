#include "support.h"

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifndef PIZARRA_BIN
#error "PIZARRA_BIN must name the server binary"
#endif

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pizarra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const fs::path& file, std::string_view contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::size_t countOf(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string sessionLines(std::string_view out) {
    std::string kept;
    while (!out.empty()) {
        const auto lf = out.find('\n');
        const std::string_view line = out.substr(0, lf == std::string_view::npos ? out.size() : lf + 1);
        out.remove_prefix(line.size());
        if (line != kListening && line != "Peticion aceptada\n" && !line.starts_with("Puerto: ") &&
            !line.starts_with("Pizarra: ") && line != "Los 1000 hilos estan preparados\n")
            kept += line;
    }
    return kept;
}

int freePort() {
    const Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

Activity activityOf(pid_t pid) {
    Activity activity;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
        std::istringstream status(readFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                activity.switches += std::stol(line.substr(line.find(':') + 1));
    }
    const std::string stat = readFile(proc / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) activity.cpuTicks += std::stol(field);
    return activity;
}

long residentKiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

bool portIsFree(int port) {
    const Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    const int yes = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// ---- Server ----

Server::Server(const fs::path& cwd, const std::vector<std::string>& args, long fileSizeLimit)
    : outFile_(cwd / ".server-stdout"), errFile_(cwd / ".server-stderr") {
    if (args.size() == 2) port_ = std::atoi(args[0].c_str());
    std::vector<std::string> argv{PIZARRA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp;
    for (auto& arg : argv) argvp.push_back(arg.data());
    argvp.push_back(nullptr);
    const std::string dir = cwd.string(), out = outFile_.string(), err = errFile_.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        if (fileSizeLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(argvp[0], argvp.data());
        ::_exit(127);
    }
}

Server::~Server() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string errors = err();
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:",
                               "LeakSanitizer"})
        if (errors.find(report) != std::string::npos)
            ADD_FAILURE() << "the server reported a fault:\n" << errors;
}

std::unique_ptr<Server> Server::listening(const fs::path& cwd, const std::string& board,
                                          long fileSizeLimit) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto server = std::make_unique<Server>(
            cwd, std::vector<std::string>{std::to_string(freePort()), board}, fileSizeLimit);
        const bool settled = eventually(
            [&] {
                const std::string out = server->out();
                return out.find(kListening) != std::string::npos ||
                       out.find("Error en la ejecucion") != std::string::npos ||
                       !server->running();
            },
            30s);
        if (settled && server->out().find(kListening) != std::string::npos) return server;
    }
    throw std::runtime_error("the server did not start listening");
}

std::string Server::out() const { return readFile(outFile_); }
std::string Server::err() const { return readFile(errFile_); }

bool Server::waitFor(std::string_view needle, std::size_t times, Millis limit) const {
    return eventually([&] { return countOf(out(), needle) >= times; }, limit);
}

bool Server::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Server::waitExit(Millis limit) {
    eventually([&] { return !running(); }, limit);
    return status_;
}

// ---- Client ----

Client::Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
}

Client Client::greeted(int port) {
    Client client(port);
    client.greet();
    return client;
}

void Client::send(std::string_view bytes) {
    if (!sendAll(fd_.get(), bytes)) throw std::runtime_error("send failed");
}

namespace {

// Waits for input until `deadline`; false on time-out.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0;
}

}  // namespace

std::optional<std::string> Client::readLine(Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        if (ended_ || !readable(fd_.get(), deadline)) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Client::readFor(Millis window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (!ended_ && readable(fd_.get(), deadline)) {
        char buffer[65536];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            break;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return std::exchange(pending_, {});
}

bool Client::closedWithoutData(Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!pending_.empty()) return false;
    if (!readable(fd_.get(), deadline)) return false;
    char byte;
    return ::recv(fd_.get(), &byte, 1, 0) <= 0;
}

void Client::reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd_.reset();
}

void Client::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// ---- test program ----

int main(int argc, char** argv) {
    // Tests hold a thousand connections and more.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
