#include "mcp_server/server.hpp"

#include <exception>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app_state.hpp"
#include "auth.hpp"
#include "mcp_server/sse.hpp"
#include "mcp_server/streamable.hpp"
#include "mcp_server/tools.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"

namespace kestrune::mcp_server {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";

using RouteFn = asio::awaitable<http::Response> (*)(McpServerState, http::Request&);

// Reads the whole body before the route's handler runs, so that an oversized
// body is refused (413) before the handler's credential check. The handler
// reads it again and gets the same bytes.
asio::awaitable<http::Response> read_body_then(RouteFn route,
                                               std::shared_ptr<const McpServerState> state,
                                               http::Request& request) {
  auto body = co_await request.read_body(kMaxBodyBytes);
  if (!body) co_return body.error_response();
  co_return co_await route(*state, request);
}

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

// The server task. Aborting it cancels serve(), which cuts every connection
// and returns once they are closed.
asio::awaitable<void> serve_mcp(http::Server server) {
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
  auto shared = std::make_shared<const McpServerState>(state);
  http::Router router;
  router.post("/mcp", bind_route(&streamable_http_handler, shared));
  router.get("/mcp", bind_route(&streamable_get_handler, shared));
  router.del("/mcp", bind_route(&streamable_delete_handler, shared));
  router.get("/mcp/sse", bind_route(&sse_handler, shared));
  router.post("/mcp/message/{session_id}", bind_route(&message_handler, shared));
  return router;
}

std::optional<std::string_view> header_text(const http::Request& request, std::string_view name) {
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

platform::Result<platform::JoinHandle<void>> spawn_server(asio::io_context& ioc,
                                                          std::shared_ptr<const AppState> app_state,
                                                          const asio::ip::tcp::endpoint& addr,
                                                          bool allow_collect) {
  auto state = McpServerState::create(std::move(app_state), allow_collect);
  state.tools_call = handle_tools_call;
  return spawn_server(ioc, std::move(state), addr);
}

platform::Result<platform::JoinHandle<void>> spawn_server(asio::io_context& ioc,
                                                          McpServerState state,
                                                          const asio::ip::tcp::endpoint& addr,
                                                          asio::ip::tcp::endpoint* bound) {
  http::Server server(ioc, build_router(state).handler());
  state = {};  // the router holds its own copy
  const std::string addr_text = endpoint_text(addr);
  KLOG_INFO(kLogTarget, "Starting MCP server", {"addr", addr_text});
  auto local = server.bind(addr);
  if (!local) {
    // Worded like the other bind errors users see, errno included.
    const auto& ec = local.error();
    return platform::failure("Failed to bind MCP server to " + addr_text + ": " + ec.message() +
                             " (os error " + std::to_string(ec.value()) + ")");
  }
  if (bound) *bound = *local;
  return platform::spawn(ioc.get_executor(), serve_mcp(std::move(server)));
}

}  // namespace kestrune::mcp_server
