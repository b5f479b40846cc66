// The one error type of socket and file operations.
#pragma once

#include <stdexcept>
#include <string_view>

// what() is the error's one-line description, "IOError: <operation>: <reason>".
class IOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The IOError of `operation` from the current errno.
IOError ioError(std::string_view operation);
// The same with a reason of our own instead of errno's.
IOError ioError(std::string_view operation, std::string_view reason);
