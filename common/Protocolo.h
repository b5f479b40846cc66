// What the server, the bridge, the board tool, the tests and the benchmarks
// agree on: the protocol's constants and how the programs stop.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string_view>

// The line a client sends first, without its line end.
inline constexpr std::string_view saludo = "hola servidor pizarra";

// The longest line a client may send, in bytes without its line end: a
// longer one ends its session.
inline constexpr std::size_t lineaMaxima = std::size_t{1024} * 1024;

// The signals that stop the server and the bridge in order.
inline constexpr std::array<int, 3> senalesDeParada = {SIGTERM, SIGINT, SIGHUP};

// How long an orderly stop waits for what is under way (the server for the
// batches being stored, the bridge for the browsers' close frames) before
// it ends the process all the same.
inline constexpr auto esperaDeParada = std::chrono::milliseconds(800);
