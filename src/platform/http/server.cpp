#include "platform/http/server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/connection.hpp"
#include "platform/log.hpp"

namespace kestrune::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view log_target = "kestrune::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Accept failures that come from exhausted resources: retrying at once would
// spin, so the accept loop pauses.
bool is_resource_exhaustion(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Every context the server will place connections on is prepared up front:
// an accept that hands a connection to a context whose reactor does not
// exist yet would have to create it, and could fail outside the accept's
// error path when descriptors have run out.
const std::vector<asio::io_context*>& prepared(const std::vector<asio::io_context*>& contexts) {
  if (contexts.empty()) throw std::invalid_argument("http::Server needs a context");
  for (auto* ctx : contexts) prepare_context(*ctx);
  return contexts;
}

// Logs at most one line a second for a recurring failure, with how many
// were not logged since the last line.
class LogLimiter {
 public:
  template <class Log>
  void operator()(Log log) {
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++suppressed_;
      return;
    }
    log(std::exchange(suppressed_, 0));
    last_ = now;
    logged_ = true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  bool logged_ = false;
  std::uint64_t suppressed_ = 0;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  enum class Mode { Running, Draining, Aborted };

  State(const std::vector<asio::io_context*>& io, Handler handler, ServerOptions options)
      : contexts(io),
        shared(std::make_shared<const detail::ConnectionShared>(
            detail::ConnectionShared{std::move(handler), options})),
        strand(asio::make_strand(*io.front())),
        acceptor(strand),
        all_closed(strand) {}

  // Where connections run, in turn; the first also holds the listener.
  std::vector<asio::io_context*> contexts;
  std::size_t next_context = 0;  // touched by the accept loop only
  LogLimiter setup_failures;     // likewise
  std::shared_ptr<const detail::ConnectionShared> shared;
  // The acceptor, the timer and the serve loop live on this strand.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  // Wakes the serve loop when the last connection has closed after a stop.
  asio::steady_timer all_closed;

  std::mutex mutex;  // guards the members below
  Mode mode = Mode::Running;
  bool bound = false;
  bool served = false;
  std::unordered_set<std::shared_ptr<detail::Connection>> connections;

  // Stops accepting and hands each open connection to `action`, on its thread.
  template <class Action>
  void stop(Mode new_mode, Action action) {
    std::vector<std::shared_ptr<detail::Connection>> open;
    {
      std::lock_guard lock(mutex);
      if (mode == Mode::Aborted || mode == new_mode) return;
      mode = new_mode;
      open.assign(connections.begin(), connections.end());
    }
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
      self->all_closed.cancel();
    });
    for (auto& conn : open) {
      asio::post(conn->executor.inner(), [conn, action] { action(*conn); });
    }
  }

  void remove(const std::shared_ptr<detail::Connection>& conn) {
    std::lock_guard lock(mutex);
    connections.erase(conn);
    if (mode != Mode::Running && connections.empty()) {
      asio::post(strand, [self = shared_from_this()] { self->all_closed.cancel(); });
    }
  }

  // Registers and starts a connection; false once the server is stopping.
  bool start_connection(tcp::socket socket, TrackedIoExecutor conn_io) {
    auto conn = std::make_shared<detail::Connection>(log::with_new_context(std::move(conn_io)),
                                                     std::move(socket));
    {
      std::lock_guard lock(mutex);
      if (mode != Mode::Running) return false;
      connections.insert(conn);
    }
    asio::co_spawn(conn->executor, detail::run_connection(conn, shared),
                   asio::bind_cancellation_slot(conn->abort_signal.slot(),
                                                [self = shared_from_this(), conn](
                                                    std::exception_ptr) { self->remove(conn); }));
    return true;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto& ctx = *contexts[next_context++ % contexts.size()];
      TrackedIoExecutor conn_io(
          asio::prefer(ctx.get_executor(), asio::execution::outstanding_work.tracked));
      auto [ec, socket] = co_await acceptor.async_accept(conn_io, use_tuple);
      if (!ec) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        bool started = false;
        try {
          started = start_connection(std::move(socket), std::move(conn_io));
        } catch (const std::exception& e) {
          // Out of memory, most likely: this client is closed (its socket
          // went with the exception), everyone else goes on being served.
          setup_failures([&](std::uint64_t suppressed) {
            KLOG_ERROR(log_target, "connection set-up failed", {"error", e.what()},
                       {"listener", endpoint_text(local)}, {"suppressed", suppressed});
          });
          continue;
        }
        if (!started) co_return;
        continue;
      }
      if (!acceptor.is_open()) co_return;  // closed by shutdown() or abort()
      if (ec == asio::error::operation_aborted) {
        // The coroutine awaiting serve() was cancelled.
        abort_all();
        co_return;
      }
      KLOG_ERROR(log_target, "accept failed", {"error", ec.message()},
                 {"listener", endpoint_text(local)});
      if (is_resource_exhaustion(ec)) {
        asio::steady_timer pause(strand, shared->options.accept_backoff);
        co_await pause.async_wait(use_tuple);
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
          abort_all();
          co_return;
        }
      }
    }
  }

  asio::awaitable<void> serve_loop() {
    co_await accept_loop();
    // Cancellation of serve() has done its work (abort); waiting for the
    // connections to close is not itself to be cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (connections.empty()) break;
      }
      all_closed.expires_at(asio::steady_timer::time_point::max());
      co_await all_closed.async_wait(use_tuple);
    }
  }

  void abort_all() {
    stop(Mode::Aborted, [](detail::Connection& conn) { conn.begin_abort(); });
  }
  void shutdown_all() {
    stop(Mode::Draining, [](detail::Connection& conn) { conn.begin_shutdown(); });
  }
};

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : Server(std::vector<asio::io_context*>{&ioc}, std::move(handler), options) {}

Server::Server(const std::vector<asio::io_context*>& contexts, Handler handler,
               ServerOptions options)
    : state_(std::make_shared<State>(prepared(contexts), std::move(handler), options)) {}

Server::~Server() {
  if (state_) state_->abort_all();
}

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    if (state_) state_->abort_all();
    state_ = std::move(other.state_);
  }
  return *this;
}

boost::system::result<tcp::endpoint> Server::bind(const tcp::endpoint& endpoint) {
  auto& acceptor = state_->acceptor;
  error_code ec;
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state_->local = acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return ec;
  }
  std::lock_guard lock(state_->mutex);
  state_->bound = true;
  return state_->local;
}

tcp::endpoint Server::local_endpoint() const {
  return state_->local;
}

asio::awaitable<void> Server::serve() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->served || !state->bound || state->mode != State::Mode::Running) co_return;
    state->served = true;
  }
  // The loop runs on the server's strand as a task of its own, so that this
  // coroutine outlives it even if the loop is lost to an exception that
  // escaped one of its handlers (the runtime reports those).
  auto loop = spawn_on(state->strand, state->serve_loop());
  JoinResult<void> ended;
  bool cancelled = false;
  try {
    ended = co_await loop.join();
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    // This coroutine was cancelled: that is an abort. The connections are
    // cut; wait until they have closed.
    state->abort_all();
    co_await asio::this_coro::reset_cancellation_state();
    ended = co_await loop.join();
  }
  if (ended.completed()) co_return;
  state->abort_all();
  if (ended.failed()) std::rethrow_exception(ended.error);
  throw std::runtime_error("the listener on " + endpoint_text(state->local) +
                           " stopped accepting unexpectedly");
}

void Server::shutdown() {
  if (state_) state_->shutdown_all();
}

void Server::abort() {
  if (state_) state_->abort_all();
}

}  // namespace kestrune::platform::http
