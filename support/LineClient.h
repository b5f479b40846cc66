// A client connection to the server that reads LF-ended lines.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Fd.h"
#include "common/Protocolo.h"
#include "Loopback.h"

// The greeting as a client sends it, its LF included.
inline constexpr auto greetingBytes = [] {
    std::array<char, saludo.size() + 1> line{};
    std::copy(saludo.begin(), saludo.end(), line.begin());
    line.back() = '\n';
    return line;
}();
inline constexpr std::string_view greeting(greetingBytes.data(), greetingBytes.size());

class LineClient {
public:
    using Millis = std::chrono::milliseconds;

    LineClient() = default;
    explicit LineClient(Fd connected) : socket(std::move(connected)) {}
    explicit LineClient(const Endpoint& endpoint) : socket(connectTo(endpoint)) {}
    explicit LineClient(std::uint16_t port) : LineClient(loopback(port)) {}
    // Connected, with the greeting sent.
    static LineClient greeted(std::uint16_t port);

    int fd() const { return socket.get(); }
    bool open() const { return socket.valid(); }
    // Whether the peer has closed its side, as far as reads have seen.
    bool ended() const { return peerClosed; }

    // Throws when not all of `bytes` could be sent.
    void send(std::string_view bytes);
    // False when not all of `bytes` could be sent.
    bool trySend(std::string_view bytes) noexcept;
    void greet() { send(greeting); }

    // The next line without its LF, or nothing when the stream ends or
    // `limit` passes first.
    std::optional<std::string> readLine(Millis limit = Millis(10000));
    // Every byte that arrives within `window`, with what was pending.
    std::string readFor(Millis window);
    // True when the peer closed within `limit` without sending a byte.
    bool closedWithoutData(Millis limit = Millis(10000));

    // Reads what is there without waiting; false once the peer has closed.
    bool drain();
    // Takes the next complete line received, without its LF.
    bool takeLine(std::string& line);

    void shutdownWrite();
    void close() { socket.reset(); }
    // Aborts the connection with a reset instead of a normal close.
    void reset();

private:
    Fd socket;
    // Received bytes; those before `taken` have been handed out already, so
    // that taking a line does not move all the rest.
    std::string pending;
    std::size_t taken = 0;
    bool peerClosed = false;
};
