/*
 * Builds and runs the MCP listener. build_router binds every route to one shared copy of the
 * server state, and each request first passes through read_body_then, which applies the Origin
 * check and the body limit before copying that state into the route's handler. spawn_server sets
 * check_origin from the bound address, may wrap the router in request counting, binds, and hands
 * the server to serve_mcp as a task of its own. The helpers for header text, credentials and
 * loopback addresses and origins are also called by the handlers themselves.
 */
#include "mcp_server/server.hpp"

#include <exception>
#include <sstream>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_state.hpp"
#include "auth.hpp"
#include "mcp_server/sse.hpp"
#include "mcp_server/streamable.hpp"
#include "mcp_server/tools.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"

namespace kestrune::mcp_server {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";

using RouteFn = asio::awaitable<http::Response> (*)(McpServerState, http::Request&);

// Checks the origin, then reads the whole body before the route's handler
// runs, so that an oversized body is refused (413) before the handler's
// credential check. The handler reads it again and gets the same bytes.
asio::awaitable<http::Response> read_body_then(RouteFn route,
                                               std::shared_ptr<const McpServerState> state,
                                               http::Request& request) {
  // The body read here is not used: only a failed read matters, and it ends the request with the
  // read's own error response.
  if (auto refusal = origin_failure(*state, request)) co_return std::move(*refusal);
  auto body = co_await request.read_body(kMaxBodyBytes);
  if (!body) co_return body.error_response();
  co_return co_await route(*state, request);
}

// The lambda holds the shared state, so it lives as long as the router's handler; each call starts
// a fresh coroutine over the same pointer.
http::Handler bind_route(RouteFn route, std::shared_ptr<const McpServerState> state) {
  return [route, state = std::move(state)](http::Request& request) {
    return read_body_then(route, state, request);
  };
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

bool is_text_byte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Nothing, or ':' and the digits of a port.
bool is_port_suffix(std::string_view rest) {
  // Port digits are counted, not valued: ":8080" passes, while ":" alone (size 1), ":123456" (size
  // 7) and a rest starting with '/' fail.
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The server task. Aborting it cancels serve(), which cuts every connection
// and returns once they are closed.
asio::awaitable<void> serve_mcp(http::Server server) {
  // The error is kept as text and logged after the catch block, because a coroutine cannot
  // co_await inside a handler. A failure seen while the task is being cancelled comes from the
  // abort and is not logged.
  std::string error;
  try {
    co_await server.serve();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) co_return;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none) {
    KLOG_ERROR(kLogTarget, "MCP server error", {"error", error});
  }
}

}  // namespace

McpServerState McpServerState::create(std::shared_ptr<const AppState> app_state,
                                      bool allow_collect) {
  return with_max_sessions(std::move(app_state), allow_collect, kMaxSessions);
}

McpServerState McpServerState::with_max_sessions(std::shared_ptr<const AppState> app_state,
                                                 bool allow_collect, std::size_t max_sessions) {
  McpServerState state;
  state.app_state = std::move(app_state);
  state.sessions = std::make_shared<platform::AsyncRwLock<SessionMap>>();
  state.max_sessions = max_sessions;
  state.allow_collect = allow_collect;
  return state;
}

McpContext McpServerState::context() const {
  return McpContext{app_state, allow_collect, tools_call};
}

http::Router build_router(const McpServerState& state) {
  // One heap copy serves all five routes, so they see the settings as they were at this call;
  // later changes to `state` do not reach them.
  auto shared = std::make_shared<const McpServerState>(state);
  http::Router router;
  router.post("/mcp", bind_route(&streamable_http_handler, shared));
  router.get("/mcp", bind_route(&streamable_get_handler, shared));
  router.del("/mcp", bind_route(&streamable_delete_handler, shared));
  router.get("/mcp/sse", bind_route(&sse_handler, shared));
  router.post("/mcp/message/{session_id}", bind_route(&message_handler, shared));
  return router;
}

std::vector<std::string> route_patterns() {
  // A default state is enough because only the patterns are read; the handlers bound to it never
  // run.
  return build_router(McpServerState{}).patterns();
}

std::optional<std::string_view> header_text(const http::Request& request, std::string_view name) {
  // The returned view points into the request's header storage and is valid only while the request
  // lives.
  auto value = request.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (!is_text_byte(c)) return std::nullopt;
  }
  return value;
}

std::optional<http::Response> mcp_auth_failure(const McpServerState& state,
                                               const http::Request& request) {
  // Decided per request from the MCP secret alone: absent means open.
  const auto& secret = state.app_state->mcp_secret;
  if (!secret) return std::nullopt;
  const auto value = auth::authorization_value(request);
  if (value && auth::validate_basic_auth(*value, auth::mcp_user, *secret)) return std::nullopt;
  KLOG_DEBUG(kLogTarget, "MCP auth failed");
  return auth::unauthorized_response();
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return is_loopback_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  }
  return v6.is_loopback();
}

bool is_loopback_origin(std::string_view origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos || !is_scheme(origin.substr(0, separator))) return false;
  const std::string_view authority = origin.substr(separator + 3);
  boost::system::error_code ec;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view host = authority.substr(1, close - 1);
    // A zone index would make the parser accept more than an address.
    if (host.find('%') != std::string_view::npos) return false;
    const auto address = asio::ip::make_address_v6(std::string(host), ec);
    return !ec && is_loopback_address(address) && is_port_suffix(authority.substr(close + 1));
  }
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  if (!is_port_suffix(rest)) return false;
  if (http::iequals(host, "localhost")) return true;
  // Strict dotted-quad: browsers send the address in that form only.
  const auto address = asio::ip::make_address_v4(std::string(host), ec);
  return !ec && is_loopback_address(address);
}

std::optional<http::Response> origin_failure(const McpServerState& state,
                                             const http::Request& request) {
  if (!state.check_origin) return std::nullopt;
  for (const std::string_view origin : request.header_values("origin")) {
    if (!is_loopback_origin(origin)) {
      KLOG_DEBUG(kLogTarget, "MCP request from a foreign origin refused", {"origin", origin});
      return http::Response::text(403, "Forbidden");
    }
  }
  return std::nullopt;
}

platform::Result<platform::JoinHandle<void>> spawn_server(
    asio::io_context& ioc, std::shared_ptr<const AppState> app_state,
    const asio::ip::tcp::endpoint& addr, bool allow_collect, const http::ServerOptions& listener,
    std::shared_ptr<http::RequestCounts> counts) {
  auto state = McpServerState::create(std::move(app_state), allow_collect);
  state.tools_call = handle_tools_call;
  return spawn_server(ioc, std::move(state), addr, nullptr, listener, std::move(counts));
}

platform::Result<platform::JoinHandle<void>> spawn_server(
    asio::io_context& ioc, McpServerState state, const asio::ip::tcp::endpoint& addr,
    asio::ip::tcp::endpoint* bound, const http::ServerOptions& listener,
    std::shared_ptr<http::RequestCounts> counts) {
  // Set before build_router copies the state, so the routes' copy carries it; any value the caller
  // put there is overwritten.
  state.check_origin = is_loopback_address(addr.address());
  http::Handler handler = build_router(state).handler();
  // The counting layer wraps the whole router, so it also counts the 403 and 413 answers from
  // read_body_then.
  if (counts) handler = http::count_requests_layer(std::move(counts))(std::move(handler));
  http::Server server(ioc, std::move(handler), listener);
  state = {};  // the router holds its own copy
  const std::string addr_text = endpoint_text(addr);
  KLOG_INFO(kLogTarget, "Starting MCP server", {"addr", addr_text});
  // On a bind failure the server and its router are destroyed on return, so no task is spawned and
  // nothing keeps running.
  auto local = server.bind(addr);
  if (!local) {
    // Worded like the other bind errors users see, errno included.
    const auto& ec = local.error();
    return platform::failure("Failed to bind MCP server to " + addr_text + ": " + ec.message() +
                             " (os error " + std::to_string(ec.value()) + ")");
  }
  if (bound) *bound = *local;
  // The server moves into the task; aborting the returned handle cancels serve() inside serve_mcp.
  return platform::spawn(ioc.get_executor(), serve_mcp(std::move(server)));
}

}  // namespace kestrune::mcp_server
