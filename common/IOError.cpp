/*
 * Builds the text of an IOError; the form without a reason reads errno, so call it before anything
 * else can change that.
 */
#include "common/IOError.h"

#include <cerrno>
#include <string>
#include <system_error>

IOError ioError(std::string_view operation, std::string_view reason) {
    std::string text = "IOError: ";
    text.append(operation).append(": ").append(reason);
    return IOError(text);
}

IOError ioError(std::string_view operation) { return ioError(operation, std::generic_category().message(errno)); }
