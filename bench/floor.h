// What the full house's two floors share: the newest figure posted, the
// console and board writes, the greeting and replay, and the accept loop
// that gives each client a thread. Each floor is only its pause.
#pragma once

#include <cstdint>
#include <string>

#include "common/Fd.h"

namespace floors {

// The newest figure from another client since `seen`, LF included; empty
// when there is none.
std::string take(int self, std::uint64_t& seen);
void sendAll(int fd, const std::string& text);
// Each whole line of `pending` goes to the console and the board, and the
// last is posted.
void store(int self, std::string& pending);
// Reads the greeting and sends the replay; false when the client left. What
// came after the greeting stays in `pending`; `seen` is the last post now.
bool greet(int fd, std::string& pending, std::uint64_t& seen);

// `floor PORT BOARD`: serves every client with `serve` on a thread of its own.
int run(int argc, char** argv, void (*serve)(Fd client));

}  // namespace floors
