// A board sent to one client, by the server or by a floor, and the client
// that times its receipt.
#pragma once

#include <cstddef>
#include <string>

#include "common/Fd.h"
#include "Loopback.h"
#include "stats.h"

struct BoardShape {
    std::size_t lines = 0;  // a last line without its LF counts too
    std::size_t bytes = 0;
};

BoardShape shapeOf(const std::string& path);

// Receives until `lines` LFs have come; returns when the last one did.
Clock::time_point receiveLines(int fd, std::size_t lines, Progress& progress);

// Sends the file open at `file` to `socket` in pieces of 64 KiB, each whole,
// as they are read. It allocates nothing, so that a child forked from a
// process with threads may call it. False when a read or a send fails.
bool sendPieces(int file, int socket) noexcept;

// The floors' senders: the file at `path` to `connection`, one send per line
// (each with its LF, as the server sent it before it sent pieces), or in
// 64 KiB pieces.
void sendFileByLines(const std::string& path, Fd connection);
void sendFileInPieces(const std::string& path, Fd connection);
using FileSender = void (*)(const std::string& path, Fd connection);

// Seconds from the greeting until the server has sent `lines` lines.
double serverReplaySeconds(const Endpoint& endpoint, std::size_t lines);
// Seconds for `sender` to send the `lines` lines of the file at `path` over
// loopback to the same receiving code.
double floorReplaySeconds(const std::string& path, std::size_t lines, FileSender sender);
