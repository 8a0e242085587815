// Readiness notifications: the datagrams a service manager receives, from the
// functions and from the real binary.

#include "platform/systemd_notify.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "http/http_test_support.hpp"
#include "support/process.hpp"

namespace {

namespace systemd = kestrune::platform::systemd;
using kestrune::testing::ChildProcess;

// The service manager's end: a datagram socket bound to a path or, with a
// leading '@', to an abstract name.
class NotifySocket {
 public:
  // Copies the name without a terminator. For abstract names the leading '@' is overwritten with
  // the NUL that marks the abstract namespace. The address length then counts exactly the header
  // plus the name's bytes, since any trailing bytes would become part of the name. Paths pass the
  // full struct length and rely on the zeroed tail to end the string.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    socklen_t len = sizeof addr;
    if (name_.front() == '@') {
      addr.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    // Only filesystem sockets leave a file to unlink; abstract names go away with the descriptor.
    if (name_.front() == '/') ::unlink(name_.c_str());
  }

  // A fresh abstract name, so parallel test runs never meet.
  static std::string unique_abstract_name() {
    static std::atomic<int> counter{0};
    // The pid keeps separate test processes apart and the counter keeps names within one process
    // apart. For example, pid 4321 gives @kestrune-notify-test-4321-0, then -1.
    return "@kestrune-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }

  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error yields nullopt, which compares unequal to any expected text, so a
    // missing datagram fails the check rather than hanging.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // The sender writes synchronously, so anything sent is already queued.
  bool nothing_queued() {
    char c;
    // A non-blocking recv that fails with EAGAIN means the queue is empty. A successful read
    // consumes a byte, but the check has already failed by then.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Sets NOTIFY_SOCKET for the scope of a test and restores the environment.
class ScopedNotifyEnv {
 public:
  explicit ScopedNotifyEnv(const char* value) {
    // The old value is copied before any change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~ScopedNotifyEnv() {
    if (old_) {
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemdNotify, SendsTheStateAsOneDatagramToPathsAndAbstractNames) {
  const std::string path = kestrune::testing::write_temp_file("", ".sock");
  ::unlink(path.c_str());
  // The longest abstract name that fits: its length must be exact, since the
  // kernel compares abstract names byte for byte, trailing bytes included.
  const std::string longest = "@" + std::string(sizeof(sockaddr_un{}.sun_path) - 1, 'k');
  // Each name gets a one-line and a multi-line state, and both must arrive unchanged as a single
  // datagram.
  for (const std::string& name : {path, NotifySocket::unique_abstract_name(), longest}) {
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    EXPECT_TRUE(systemd::notify(name, "READY=1")) << name;
    EXPECT_EQ(manager.receive(), "READY=1") << name;
    EXPECT_TRUE(systemd::notify(name, "STATUS=draining\nSTOPPING=1")) << name;
    EXPECT_EQ(manager.receive(), "STATUS=draining\nSTOPPING=1") << name;
  }
}

TEST(SystemdNotify, ReadyAndStoppingGoToTheSocketInTheEnvironment) {
  NotifySocket manager(NotifySocket::unique_abstract_name());
  ASSERT_TRUE(manager.bound());
  {
    ScopedNotifyEnv env(manager.name().c_str());
    EXPECT_TRUE(systemd::notify_ready());
    EXPECT_TRUE(systemd::notify_stopping());
  }
  EXPECT_EQ(manager.receive(), "READY=1");
  EXPECT_EQ(manager.receive(), "STOPPING=1");

  // An unset and an empty NOTIFY_SOCKET both mean there is no manager: false is returned and
  // nothing is sent.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedNotifyEnv env(unset);
    EXPECT_FALSE(systemd::notify_ready());
    EXPECT_FALSE(systemd::notify_stopping());
  }
  // Checked after both loops, so a datagram sent by either unset case would show here.
  EXPECT_TRUE(manager.nothing_queued());
}

TEST(SystemdNotify, UnusableSocketsAreReportedAsNotSent) {
  // Each name fails differently: empty, a bare '@', a relative path, a non-unix address form, a
  // missing directory, an abstract name nobody binds, an abstract name one byte too long, and a
  // path that fills sun_path and leaves no room for its terminator.
  const std::vector<std::string> names = {
      "",
      "@",
      "relative/notify.sock",
      "vsock:2:1234",
      "/nonexistent-kestrune-dir/notify.sock",
      "@kestrune-notify-test-nobody-listens-" + std::to_string(::getpid()),
      "@" + std::string(sizeof(sockaddr_un{}.sun_path), 'k'),  // one byte too long
      "/" + std::string(sizeof(sockaddr_un{}.sun_path) - 1, 'k'),
  };
  for (const auto& name : names) {
    EXPECT_FALSE(systemd::notify(name, "READY=1")) << name;
  }
}

std::string config_on_port(unsigned short port) {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) + "}}";
}

TEST(SystemdNotifyProcess, ReadyOnceListeningThenStoppingOnSigterm) {
  NotifySocket manager(NotifySocket::unique_abstract_name());
  ASSERT_TRUE(manager.bound());
  const auto port = kestrune::testing::free_port();
  ChildProcess child({kestrune::testing::kestrune_binary(), "--config",
                      kestrune::testing::write_temp_file(config_on_port(port))},
                     {"NOTIFY_SOCKET=" + manager.name()});

  // READY=1 must be the first datagram; the child's output is printed if it never comes.
  ASSERT_EQ(manager.receive(), "READY=1") << child.out() << child.err();
  // Ready means connections are accepted now: no polling for the port.
  kestrune::platform::http::testing::RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);
  // Serving a request must not send any further notification.
  EXPECT_TRUE(manager.nothing_queued());

  child.signal(SIGTERM);
  // SIGTERM must produce STOPPING=1 before the child exits with status 0.
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  ASSERT_EQ(child.wait(), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("Shutdown complete"), std::string::npos);
  EXPECT_TRUE(manager.nothing_queued());
}

TEST(SystemdNotifyProcess, AnUnreachableManagerDoesNotStopTheService) {
  const auto port = kestrune::testing::free_port();
  ChildProcess child(
      {kestrune::testing::kestrune_binary(), "--config",
       kestrune::testing::write_temp_file(config_on_port(port))},
      {"NOTIFY_SOCKET=@kestrune-notify-test-nobody-listens-" + std::to_string(::getpid())});
  // A failed notification is only logged, and startup goes on. The port must then open, and the
  // service must answer health and exit cleanly.
  ASSERT_TRUE(child.wait_for_stdout("Failed to notify the service manager"))
      << child.out() << child.err();
  ASSERT_TRUE(kestrune::testing::wait_for_port(port));
  kestrune::testing::expect_health_then_clean_exit(child, port);
}

}  // namespace
