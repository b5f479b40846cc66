// Loopback TCP for the clients and the floors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "Fd.h"
#include "LineWriter.h"
#include "stats.h"

struct Endpoint {
    in_addr address{};  // always in 127.0.0.0/8
    std::uint16_t port = 0;
};

// Only loopback addresses are accepted: the benchmark never leaves the host.
in_addr parseLoopback(const std::string& text);
Endpoint loopback(std::uint16_t port);

// A port nothing listens on right now; someone may take it before we do.
std::uint16_t freePort();

// Blocking connect with TCP_NODELAY; throws on failure.
Fd connectTo(const Endpoint& endpoint);
// One connect that is closed at once; false when nobody listens.
bool probe(const Endpoint& endpoint);

// A listener on 127.0.0.1 with a port of the kernel's choice.
Fd listenLoopback(std::uint16_t& port);
Fd acceptOne(const Fd& listener);

// Waits until `fd` is readable or the deadline passes; false on time-out.
bool waitReadable(int fd, Clock::time_point deadline);

// A client connection that reads LF-ended lines.
class LineSocket {
public:
    LineSocket() = default;
    explicit LineSocket(Fd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    bool open() const { return fd_.valid(); }
    void close() { fd_.reset(); }
    bool send(std::string_view text) const;
    // False at the end of the stream or when the deadline passes first.
    bool readLine(std::string& line, Clock::time_point deadline);
    // Reads what is there without waiting; complete lines go to `line` one by
    // one through repeated calls of takeLine.
    bool drain();  // false when the peer has closed
    bool takeLine(std::string& line);

private:
    Fd fd_;
    std::string pending_;
};

constexpr std::string_view greeting = "hola servidor pizarra\n";
