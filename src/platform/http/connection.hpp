#pragma once

// One accepted connection and the coroutine that serves it. Internal to the
// server.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kestrune::platform::http::detail {

// A connection runs on its context's own executor, with no strand: the
// server's contexts are each run by one thread, which serialises the
// connection's work by itself. The executor tracks work from the start:
// operations ask their executor to track work, and one that already does
// answers with itself instead of a new executor (a heap block, with the log
// context around it).
using ConnectionExecutor = log::ContextExecutor<TrackedIoExecutor>;

// What every connection of a server shares; immutable.
struct ConnectionShared {
  Handler handler;
  ServerOptions options;
};

// State touched only on the connection's thread, apart from construction.
struct Connection final : std::enable_shared_from_this<Connection>, RequestClock {
  enum class Phase { Idle, Busy, Streaming };

  Connection(ConnectionExecutor ex, boost::asio::ip::tcp::socket s);

  // The request time limit: one timer for the connection's life, so a limited
  // request costs no task of its own. When the limit passes, the connection
  // coroutine's pending wait is cancelled; disarm() then tells it was the
  // clock, and the connection goes on once its cancellation state is reset.
  // The timer is set lazily: a wait that ends before the deadline it serves
  // waits again for the rest, so most requests neither set nor cancel it.
  void arm(std::chrono::steady_clock::duration limit) override;
  bool disarm() override;
  // Cancels the clock's wait, which would otherwise keep the connection alive
  // until it ends.
  void stop_clock();

  // Graceful stop: close now when idle, end an open stream, otherwise close
  // after the answer in progress.
  void begin_shutdown();
  // Cut the connection and cancel whatever it awaits.
  void begin_abort();

  ConnectionExecutor executor;
  boost::asio::ip::tcp::socket socket;
  // Never expires; cancelled to end an open stream at shutdown.
  boost::asio::steady_timer stop_timer;
  // Bound to the connection coroutine: emitting it cancels the awaited work.
  boost::asio::cancellation_signal abort_signal;
  boost::asio::steady_timer request_timer;
  std::optional<std::chrono::steady_clock::time_point> request_deadline;  // set while armed
  std::uint64_t request_wait = 0;  // a wait whose expiry was moved since is ignored
  bool request_waiting = false;
  bool request_timed_out = false;
  Phase phase = Phase::Idle;
  bool closing = false;
  bool aborted = false;
  // The head of the answer being written (one at a time); kept so that the
  // next answer reuses its room.
  std::string head_text;

 private:
  void wait_until(std::chrono::steady_clock::time_point when);
};

boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn,
                                            std::shared_ptr<const ConnectionShared> shared);

}  // namespace kestrune::platform::http::detail
