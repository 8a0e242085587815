#pragma once

// An HTTP/1.1 server: one listener, one coroutine per connection (each with
// its own log context, so a request's spans follow it wherever its work runs;
// connections are placed on the given io_contexts in turn), keep-alive and
// pipelining, graceful shutdown and abort. Each of the server's io_contexts
// must be run by exactly one thread: a connection's work is serialised by the
// thread of its context, not by a strand.
//
// Wire behaviour:
// - Requests on one connection are answered in order. HTTP/1.0 requests get
//   one answer and the connection closes.
// - A malformed request head gets 400 (431 for an oversized head) with an empty
//   body, and that connection closes; others are not affected.
// - A request body that no handler read is drained before the next request
//   when it is small and arrives promptly; otherwise the connection closes
//   after the answer.
// - Responses carry the handler's headers plus content-length or
//   transfer-encoding: chunked, date (IMF-fixdate) and, when the connection is
//   about to close, connection: close. Every header name is sent in lower case.
// - A streaming body is sent chunked, each piece flushed at once. While it
//   streams the connection keeps reading, so a client that goes away is noticed
//   at once and the stream object is destroyed.
//
// Stopping:
// - shutdown(): stop accepting; idle keep-alive connections close at once;
//   requests in flight finish and their connections close after the answer.
//   Open streams are not requests in flight: they are ended (a clean last
//   chunk) and their connections close. serve() returns once every connection
//   is closed.
// - abort(): stop accepting and cut every connection at once, open streams and
//   handlers in flight included (their work is cancelled).
// - Cancelling the coroutine that awaits serve() acts as abort().
// - Destroying the Server aborts it.
//
// Errors while serving (a failing accept, a broken connection) are logged and
// never end the process; on descriptor exhaustion accepting backs off briefly
// (new clients wait in the listen backlog meanwhile). A connection that cannot
// be set up once accepted (no memory) is closed, logged at most once a second.
// Every context is prepared (prepare_context) when the server is made, so
// placing a connection on a context never has to create its reactor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "platform/http/handler.hpp"

namespace kestrune::platform::http {

struct ServerOptions {
  // Request line plus headers; a longer head is answered 431.
  std::size_t max_header_bytes = 16 * 1024;
  // An unread request body up to this size is read and discarded to keep the
  // connection; a longer one closes it.
  std::size_t drain_limit = 64 * 1024;
  // How long that discarding may take before the connection is closed instead.
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(2);
  // Pause after an accept that failed for lack of descriptors or memory.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::seconds(1);
  // Once the first byte of a request head has arrived, the rest of the head
  // must follow within this time, or the connection closes without an answer:
  // a client dribbling its head cannot hold a connection for good. Waiting for
  // the next request on an idle keep-alive connection is not limited. Zero:
  // no limit.
  std::chrono::steady_clock::duration head_timeout{};
  // A response that the client takes no byte of for this long is abandoned
  // and the connection closed, so that a client that never reads cannot pin
  // the answer (which may be large) in memory. Zero: no limit.
  std::chrono::steady_clock::duration send_timeout{};
};

class Server {
 public:
  // `handler` answers every request (typically a Router's handler wrapped in
  // layers); it is kept until the last connection has closed.
  Server(boost::asio::io_context& ioc, Handler handler, ServerOptions options = {});
  // The listener lives on the first of `contexts` and accepted connections
  // are placed on each of them in turn (each connection stays on its own); a
  // context listed more than once takes that many turns.
  Server(const std::vector<boost::asio::io_context*>& contexts, Handler handler,
         ServerOptions options = {});
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // Opens the listener. The error's message() is the operating system's text
  // ("Address already in use"). Call before serve(), from one thread.
  boost::system::result<boost::asio::ip::tcp::endpoint> bind(
      const boost::asio::ip::tcp::endpoint& endpoint);

  // The bound address, with the actual port when port 0 was asked for.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until shutdown() or abort(), then returns once every
  // connection is closed. Returns at once when not bound or already served.
  // Throws when the accept loop was lost (an exception escaped one of its
  // handlers); the connections are cut then.
  boost::asio::awaitable<void> serve();

  // Both callable from any thread, any number of times.
  void shutdown();
  void abort();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::platform::http
