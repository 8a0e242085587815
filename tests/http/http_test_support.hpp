#pragma once

// Test helpers for the HTTP framework: a server running on its own threads, a
// blocking raw-socket client that shows the exact bytes on the wire, and
// thread-safe events for handlers to report to the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/server.hpp"

namespace kestrune::platform::http::testing {

namespace asio = boost::asio;

// Upper bound for anything a test waits for; reached only when it fails.
inline constexpr std::chrono::seconds test_wait{5};

// A one-way flag that one thread sets and another waits for.
class Event {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = test_wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Holds handlers until the test opens it. Waiting honours cancellation: a
// cancelled wait throws operation_aborted.
class Gate {
 public:
  asio::awaitable<void> wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (open_) co_return;
      timers_.push_back(timer);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (!open_) throw boost::system::system_error(asio::error::operation_aborted);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& weak : timers_) {
      if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    timers_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  // Weak: a timer must not outlive the io_context of its waiter.
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

// A server on 127.0.0.1, port 0, served by two threads, each running a
// context of its own (connections go to them in turn), as in the service.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    server_.emplace(std::vector<asio::io_context*>{&contexts_[0], &contexts_[1]},
                    std::move(handler), options);
    auto bound = server_->bind({asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message());
    port_ = bound->port();
    asio::co_spawn(contexts_[0], server_->serve(), [this](std::exception_ptr) { served_.set(); });
    for (auto& ctx : contexts_) {
      // Kept running between connections; the guard goes once serve() has returned.
      work_.emplace_back(asio::make_work_guard(ctx));
      threads_.emplace_back([&ctx] { ctx.run(); });
    }
  }
  ~TestServer() {
    server_->abort();
    stop();
  }

  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  // Set when serve() has returned.
  Event& served() { return served_; }
  // Stops the threads (after the server has finished), so that what the
  // handlers recorded can be read without racing them.
  void join() { stop(); }

 private:
  void stop() {
    const bool served = served_.wait();
    work_.clear();
    for (auto& ctx : contexts_) {
      if (!served) ctx.stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context contexts_[2];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  Event served_;
  std::vector<std::thread> threads_;
};

struct RawResponse {
  std::string head;  // status line and header lines exactly as received
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

// A blocking client on a plain socket, so the test sees the bytes themselves.
// Every read gives up after test_wait.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one response; `head_request` when it answers a HEAD (no body).
  RawResponse read_response(bool head_request = false) {
    RawResponse res;
    auto end = fill_until("\r\n\r\n");
    res.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = res.head.find("\r\n");
    std::string status_line = res.head.substr(0, line_end);
    res.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? res.head.size() : line_end + 2;
    while (pos < res.head.size()) {
      std::size_t next = res.head.find("\r\n", pos);
      if (next == std::string::npos) next = res.head.size();
      std::string line = res.head.substr(pos, next - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head_request || res.status < 200 || res.status == 204 || res.status == 304) return res;
    if (auto te = res.header("transfer-encoding"); te && *te == "chunked") {
      while (auto chunk = read_chunk()) res.body += *chunk;
    } else if (auto cl = res.header("content-length")) {
      std::size_t length = std::stoul(*cl);
      fill_to(length);
      res.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else {
      while (read_more()) {
      }
      res.body = std::move(buffer_);
      buffer_.clear();
    }
    return res;
  }

  // The data of the next chunk of a chunked body; nullopt at the last chunk.
  std::optional<std::string> read_chunk() {
    auto end = fill_until("\r\n");
    std::size_t size = std::stoul(buffer_.substr(0, end), nullptr, 16);
    buffer_.erase(0, end + 2);
    if (size == 0) {
      auto trailer_end = fill_until("\r\n");
      buffer_.erase(0, trailer_end + 2);
      return std::nullopt;
    }
    fill_to(size + 2);
    std::string data = buffer_.substr(0, size);
    buffer_.erase(0, size + 2);
    return data;
  }

  // True when the server closes the connection (end of stream or reset) with
  // no further byte within the wait.
  bool closed_by_peer(std::chrono::milliseconds wait = test_wait) {
    if (!buffer_.empty()) return false;
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool read_more() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(test_wait).count())) <= 0) {
      throw std::runtime_error("timed out waiting for the server");
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::size_t fill_until(std::string_view marker) {
    for (;;) {
      auto pos = buffer_.find(marker);
      if (pos != std::string::npos) return pos;
      if (!read_more()) throw std::runtime_error("connection closed; got: " + buffer_);
    }
  }
  void fill_to(std::size_t size) {
    while (buffer_.size() < size) {
      if (!read_more()) throw std::runtime_error("connection closed mid-body");
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace kestrune::platform::http::testing
