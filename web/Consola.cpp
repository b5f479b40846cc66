#include "Consola.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

// Loops over short writes; a descriptor that is full is waited for. Nothing
// is left to report a failure to: the line is dropped.
void writeWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void line(int fd, std::string_view text) {
    std::string whole;
    whole.reserve(text.size() + 1);
    whole.append(text).push_back('\n');
    writeWhole(fd, whole);
}

}  // namespace

void consola(std::string_view text) { line(STDOUT_FILENO, text); }

void consolaError(std::string_view text) { line(STDERR_FILENO, text); }

std::string visible(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        }
    }
    return shown;
}

std::string descripcion(std::string_view operacion, std::string_view motivo) {
    std::string text = "IOError: ";
    text.append(operacion).append(": ").append(motivo);
    return text;
}
