/*
 * Sends one notification datagram per call. notify checks the socket name and turns it into a
 * sockaddr_un, opens a fresh datagram socket for that one send, and closes it on return. The
 * one-argument overload reads the name from NOTIFY_SOCKET, and notify_ready and notify_stopping
 * pass fixed states through it. Each failure is logged as a warning and reported as false, and
 * nothing escapes these functions.
 */
#include "platform/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/log.hpp"

namespace kestrune::platform::systemd {

namespace {

constexpr std::string_view kTarget = "kestrune::systemd";
// A manager that stops reading its socket must not hold up start-up or
// shutdown for more than this.
constexpr timeval kSendTimeout{2, 0};

// Owns the socket for one send and closes it when it leaves scope. A failed socket() leaves fd_ at
// -1, which the destructor skips and notify checks before the send.
class SocketFd {
 public:
  SocketFd() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void log_failure(std::string_view socket_name, std::string_view state, std::string_view error) {
  KLOG_WARN(kTarget, "Failed to notify the service manager", {"socket", socket_name},
            {"state", state}, {"error", error});
}

}  // namespace

bool notify(std::string_view socket_name, std::string_view state) noexcept {
  try {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address length counts exactly the name's bytes: the kernel compares
    // abstract names byte for byte and they have no terminating NUL.
    const bool abstract = !socket_name.empty() && socket_name.front() == '@';
    // Only '/'-paths and '@'-names of at least two bytes pass, so a lone "@", a lone "/" and
    // relative paths are all rejected.
    if (socket_name.size() < 2 || (!abstract && socket_name.front() != '/')) {
      log_failure(socket_name, state, "unsupported socket address");
      return false;
    }
    // A path must leave one byte for the terminating NUL, which the zeroed addr already holds. An
    // abstract name may fill sun_path, because its '@' takes the first byte.
    if (socket_name.size() > sizeof addr.sun_path - (abstract ? 0 : 1)) {
      log_failure(socket_name, state, "socket address too long");
      return false;
    }
    std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
    if (abstract) addr.sun_path[0] = '\0';
    const auto addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());

    SocketFd fd;
    if (fd.get() < 0) {
      log_failure(socket_name, state, std::generic_category().message(errno));
      return false;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    ssize_t sent;
    // sendto is retried only when a signal interrupts it. MSG_NOSIGNAL keeps a send to a closed
    // peer from raising SIGPIPE.
    do {
      sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&addr), addr_len);
    } while (sent < 0 && errno == EINTR);
    // Any count other than the full size of state is a failure.
    if (sent < 0 || static_cast<std::size_t>(sent) != state.size()) {
      log_failure(socket_name, state,
                  sent < 0 ? std::generic_category().message(errno) : "short send");
      return false;
    }
    KLOG_DEBUG(kTarget, "Notified the service manager", {"state", state});
    return true;
  } catch (...) {
    // Logging may allocate; the notification is never worth an exception.
    return false;
  }
}

bool notify(std::string_view state) noexcept {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  // An unset or empty variable returns false and writes nothing to the log.
  if (socket_name == nullptr || *socket_name == '\0') return false;
  return notify(std::string_view(socket_name), state);
}

bool notify_ready() noexcept {
  return notify("READY=1");
}

bool notify_stopping() noexcept {
  return notify("STOPPING=1");
}

}  // namespace kestrune::platform::systemd
