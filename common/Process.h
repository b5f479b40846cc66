// What the process sets up for itself before anything else runs.
#pragma once

#include <cstdint>
#include <string_view>

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no socket or board file ever takes the place of the console.
void openStandardDescriptors() noexcept;

// A client gone away, or a board file at the size limit, is an error of
// one session, not the end of the server: SIGPIPE and SIGXFSZ are ignored.
void ignoreFailureSignals() noexcept;

// Raises the soft descriptor limit to the hard one, and returns the hard
// one, for the caller to warn when it cannot hold `necesarios`; the
// descriptor table is grown for them now, which is quick only while no
// other thread runs.
[[nodiscard]] std::int64_t raiseDescriptorLimit(std::int64_t necesarios);
// The same for a program that grows its table as it goes.
void raiseDescriptorLimit() noexcept;
// Throws std::runtime_error when the process may not hold `minimo`
// descriptors: what it must keep open whatever the load.
void requireDescriptors(std::int64_t minimo, std::string_view para);
