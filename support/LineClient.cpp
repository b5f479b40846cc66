/*
 * Sends bytes to a server and reads back its LF-ended lines within time limits. Received bytes
 * gather in `pending`, where `taken` marks how much was handed out; drain() fills it from the
 * socket and takeLine() cuts lines from it. Once `peerClosed` is set, readLine() and readFor()
 * stop waiting, but what is buffered can still be read.
 */
#include "LineClient.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <sys/socket.h>

#include "common/Chunk.h"
#include "common/Fd.h"

using Clock = std::chrono::steady_clock;

LineClient LineClient::greeted(std::uint16_t port) {
    LineClient client(port);
    client.greet();
    return client;
}

void LineClient::send(std::string_view bytes) {
    if (!trySend(bytes)) throw std::runtime_error("send failed");
}

bool LineClient::trySend(std::string_view bytes) noexcept { return sendAll(socket.get(), bytes); }

std::optional<std::string> LineClient::readLine(Millis limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (!takeLine(line)) {
        if (peerClosed || !waitReadable(socket.get(), deadline)) return std::nullopt;
        drain();
    }
    return line;
}

// Waits out the whole window unless the peer closes, then returns the raw bytes, LFs included,
// with any that readLine() left behind.
std::string LineClient::readFor(Millis window) {
    const auto deadline = Clock::now() + window;
    while (!peerClosed && waitReadable(socket.get(), deadline)) drain();
    std::string unread = pending.substr(taken);
    pending.clear();
    taken = 0;
    return unread;
}

bool LineClient::closedWithoutData(Millis limit) {
    if (taken < pending.size() || !waitReadable(socket.get(), Clock::now() + limit)) return false;
    char byte;
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    return ::recv(socket.get(), &byte, 1, 0) <= 0;
}

bool LineClient::drain() {
    // With "ab\ncd" and `taken` at 3, "cd" remains and `taken` is 0 again.
    pending.erase(0, std::exchange(taken, 0));
    char chunk[chunkSize];
    for (;;) {
        const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            pending.append(chunk, static_cast<std::size_t>(got));
            // A chunk not filled means the socket had no more for now, which saves another recv.
            if (static_cast<std::size_t>(got) < sizeof chunk) return true;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            peerClosed = true;
            return false;
        }
    }
}

bool LineClient::takeLine(std::string& line) {
    const auto end = pending.find('\n', taken);
    if (end == std::string::npos) return false;
    line.assign(pending, taken, end - taken);
    taken = end + 1;
    return true;
}

void LineClient::shutdownWrite() { ::shutdown(socket.get(), SHUT_WR); }

void LineClient::reset() {
    // Lingering for 0 seconds makes the close send a reset instead of an orderly end, so it must
    // be set before the socket is closed.
    const linger abort{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.reset();
}
