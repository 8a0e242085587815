#pragma once

// The MCP server: a listener of its own with its own route table, the state
// every request clones, and the credential gate that every MCP handler runs
// first.
//
// Routes (build_router):
//   POST   /mcp                       streamable_http_handler
//   GET    /mcp                       streamable_get_handler
//   DELETE /mcp                       streamable_delete_handler
//   GET    /mcp/sse                   sse_handler
//   POST   /mcp/message/{session_id}  message_handler
// Every route reads its body first, at most 1024 bytes, so an oversized body
// gets 413 before the credential is looked at. There is no request-id, time-out
// or authentication layer on this listener: each handler checks the
// credential itself. Its connections have the HTTP API's limits against slow
// clients, though: a request head must be complete, and an answer's bytes
// taken, within the listener's time-outs (an event stream with nothing to send
// is never cut).
//
// On a loopback listener every route first checks the Origin header (see
// origin_failure): a web page the operator visits could otherwise reach the
// listener through DNS rebinding. That check comes before the body is read, so
// a foreign page gets 403 whatever it sends, and its body is never buffered.
//
// Stopping: the server has no graceful shutdown. Aborting the task that
// spawn_server returns cuts every connection at once, open event streams and
// handlers in flight included; their sessions are cleaned up and every
// reference to the AppState they held is released as the connections close,
// so the process never waits on an MCP client.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mcp_server/protocol.hpp"
#include "platform/channel.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/request_counts.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/rwlock.hpp"

namespace kestrune {
struct AppState;
}  // namespace kestrune

namespace kestrune::mcp_server {

// Most SSE sessions open at once; the next stream is refused with 503.
inline constexpr std::size_t kMaxSessions = 1024;
// Longest request body on this listener; longer ones get 413.
inline constexpr std::size_t kMaxBodyBytes = 1024;
// Silence after which the GET /mcp stream sends its keep-alive comment.
inline constexpr std::chrono::seconds kKeepaliveInterval{15};

// One SSE session: the sending end of the queue that feeds its event stream.
// The map holds the only long-lived sender; dropping it closes the queue.
struct McpSession {
  platform::Sender<std::string> sender;
};

using SessionMap = std::unordered_map<std::string, McpSession>;
using SharedSessions = std::shared_ptr<platform::AsyncRwLock<SessionMap>>;

// Copied into every request; the copies share the application state and the
// session map.
struct McpServerState {
  std::shared_ptr<const AppState> app_state;
  SharedSessions sessions;
  std::size_t max_sessions = kMaxSessions;
  bool allow_collect = false;  // mcp.allow_collect
  // Runs tools/call; while empty, tools/call is answered -32601.
  ToolsCallHandler tools_call;
  std::chrono::steady_clock::duration keepalive_interval = kKeepaliveInterval;
  // Refuse requests from pages of other origins. spawn_server sets it exactly
  // when the listener is bound to a loopback address.
  bool check_origin = false;

  // An empty session map limited to kMaxSessions.
  static McpServerState create(std::shared_ptr<const AppState> app_state, bool allow_collect);
  static McpServerState with_max_sessions(std::shared_ptr<const AppState> app_state,
                                          bool allow_collect, std::size_t max_sessions);

  // What handle_mcp_request may reach.
  McpContext context() const;
};

// The route table above, bound to `state`.
platform::http::Router build_router(const McpServerState& state);

// Its route patterns, for counting requests.
std::vector<std::string> route_patterns();

// The first value of header `name` when it is readable as text (every byte a
// tab or visible ASCII, 0x20 to 0x7E); nullopt when the header is absent or
// its first value holds any other byte.
std::optional<std::string_view> header_text(const platform::http::Request& request,
                                            std::string_view name);

// Nothing when the request may go on: no MCP secret is configured, or the
// first Authorization header is a Basic credential for user "mcp" with that
// secret. Otherwise the refusal to send: 401, `www-authenticate: Basic
// realm="kestrune"`, body "Unauthorized", no content type.
std::optional<platform::http::Response> mcp_auth_failure(const McpServerState& state,
                                                         const platform::http::Request& request);

// Whether the text of an Origin header names a loopback host: "localhost",
// an IPv4 address in 127.0.0.0/8 or the IPv6 address [::1] (also as an
// IPv4-mapped 127.0.0.0/8 address), under any scheme, with or without a port.
// "null", a path, user information or anything else malformed does not.
bool is_loopback_origin(std::string_view origin);

// Whether a listener bound to `address` is reachable only from this machine.
bool is_loopback_address(const boost::asio::ip::address& address);

// Nothing when the request may go on: origins are not checked, there is no
// Origin header, or every Origin header names a loopback host. Otherwise the
// refusal: 403, text/plain, body "Forbidden".
std::optional<platform::http::Response> origin_failure(const McpServerState& state,
                                                       const platform::http::Request& request);

// Binds `addr` and serves MCP on it from a task of its own on `ioc`. Logs
// "Starting MCP server" (field addr) first. The error is "Failed to bind MCP
// server to {addr}: {os error}"; nothing keeps running then. Aborting the
// handle stops the server and cuts its connections (see above); the task ends
// once they are closed. `listener` holds the connection-level limits against
// slow clients (head and send time-outs), the same as the HTTP API's; with
// `counts`, every answer is counted there (see route_patterns()).
platform::Result<platform::JoinHandle<void>> spawn_server(
    boost::asio::io_context& ioc, std::shared_ptr<const AppState> app_state,
    const boost::asio::ip::tcp::endpoint& addr, bool allow_collect,
    const platform::http::ServerOptions& listener = {},
    std::shared_ptr<platform::http::RequestCounts> counts = nullptr);

// spawn_server on a state made by the caller (tests use a short keep-alive or
// a small session limit); its check_origin is set from `addr`. `bound`, when
// given, receives the bound address.
platform::Result<platform::JoinHandle<void>> spawn_server(
    boost::asio::io_context& ioc, McpServerState state, const boost::asio::ip::tcp::endpoint& addr,
    boost::asio::ip::tcp::endpoint* bound = nullptr,
    const platform::http::ServerOptions& listener = {},
    std::shared_ptr<platform::http::RequestCounts> counts = nullptr);

}  // namespace kestrune::mcp_server
