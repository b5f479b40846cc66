// The listening socket systemd passes a socket-activated service, by the
// protocol of sd_listen_fds(3): descriptor 3, named by LISTEN_PID and
// LISTEN_FDS.
#pragma once

#include <optional>
#include <string>

#include "common/Fd.h"

class Activacion {
public:
    // Reads LISTEN_PID and LISTEN_FDS, checks what they pass, and removes
    // them and LISTEN_FDNAMES from the environment, whoever they were
    // meant for. First thing in main, before any thread starts: changing
    // the environment races with every getenv.
    static Activacion recibir();

    // Whether systemd passed this process its listening socket, usable or not.
    bool pasada() const { return socket.valid() || fallo.has_value(); }
    // The socket passed, non-blocking and close-on-exec. Throws IOError
    // when what was passed cannot be listened on.
    Fd tomar();

private:
    Fd socket;
    std::optional<std::string> fallo;  // why what was passed cannot be used
};
