// Telling the service manager how the server stands, by systemd's notify
// protocol: "READY=1" once it listens, "STOPPING=1" once it takes a stop.
#pragma once

#include <string_view>

// Sends `estado` as one datagram to the socket named by NOTIFY_SOCKET (an
// abstract socket when the name starts with '@'). Does nothing when the
// variable is unset, as it is outside a Type=notify service. A failure is
// a warning on standard error: systemd would only see the silence (a
// start that times out).
void avisarSistema(std::string_view estado) noexcept;
