// The one clock the server times its pauses and waits by.
#pragma once

#include <chrono>

using Clock = std::chrono::steady_clock;
