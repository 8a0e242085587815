#pragma once

// One accepted connection and the coroutine that serves it. Internal to the
// server.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"

namespace kestrune::platform::http::detail {

using ConnectionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionExecutor = log::ContextExecutor<ConnectionStrand>;

// What every connection of a server shares; immutable.
struct ConnectionShared {
  Handler handler;
  ServerOptions options;
};

// State touched only on the connection's strand, apart from construction.
struct Connection {
  enum class Phase { Idle, Busy, Streaming };

  Connection(ConnectionExecutor ex, boost::asio::ip::tcp::socket s);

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
  Phase phase = Phase::Idle;
  bool closing = false;
  bool aborted = false;
};

boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn,
                                            std::shared_ptr<const ConnectionShared> shared);

}  // namespace kestrune::platform::http::detail
