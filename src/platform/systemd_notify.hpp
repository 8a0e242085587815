#pragma once

// The service manager's readiness protocol (sd_notify): one datagram of
// "KEY=VALUE" lines to the AF_UNIX socket named by NOTIFY_SOCKET. Written by
// hand because the protocol is a few bytes and the library would be a new
// dependency. Without NOTIFY_SOCKET nothing is sent; a failure is logged and
// never ends the process, since supervision is an extra, not a requirement.

#include <string_view>

namespace kestrune::platform::systemd {

// Sends `state` to the socket `socket_name`: a filesystem path ("/run/...") or
// an abstract name written with a leading '@'. Returns true when the datagram
// was sent; false for any other name or a failed send.
bool notify(std::string_view socket_name, std::string_view state) noexcept;

// Sends `state` to the socket named by NOTIFY_SOCKET; false when the variable
// is unset or empty, or the send failed.
bool notify(std::string_view state) noexcept;

// "READY=1": start-up has finished and the service accepts connections.
bool notify_ready() noexcept;

// "STOPPING=1": a graceful shutdown has begun.
bool notify_stopping() noexcept;

}  // namespace kestrune::platform::systemd
