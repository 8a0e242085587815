/*
 * Serves POST, GET and DELETE on /mcp. POST checks the credential and the Accept header, then
 * reads, UTF-8-checks and decodes the body before choosing an era. Stateless-era requests go to
 * handle_stateless_request. Handshake-era ones are checked against the protocol-version header and
 * answered through handle_mcp_request, in one JSON response per POST. GET returns a body that only
 * ever emits keep-alive comments, and DELETE is refused once the credential passes.
 */
#include "mcp_server/streamable.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_state.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "mcp_server/protocol.hpp"
#include "mcp_server/sse.hpp"
#include "mcp_server/stateless.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrune::mcp_server {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";

// Only spaces and tabs are stripped, and an all-blank input gives an empty view; for "  a\t",
// first and last are both 2, so the result is "a".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// If serialization throws, the caller's status is kept and an empty body is still labelled
// application/json.
http::Response json_response(int status, const JsonRpcResponse& answer) {
  std::string body;
  try {
    write_response(body, answer);
  } catch (const std::exception&) {
    body.clear();  // the status stays; the body is left empty
  }
  http::Response response(status, std::move(body));
  response.set_header("content-type", "application/json");
  return response;
}

// The body of GET /mcp: a keep-alive comment after every quiet interval, and
// nothing else, until the connection cancels the wait.
class KeepaliveStream final : public http::StreamBody {
 public:
  KeepaliveStream(std::chrono::steady_clock::duration interval,
                  std::shared_ptr<ops::Counters> counters)
      : interval_(interval), open_(std::move(counters), &ops::Counters::mcp_event_streams) {}

  // Each call waits one full interval before yielding a comment, so the first keep-alive arrives
  // only after `interval_`; any wait error, cancellation included, ends the stream.
  asio::awaitable<std::optional<std::string>> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, interval_);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;  // cancelled: the stream is being torn down
    co_return std::string(kKeepaliveComment);
  }

 private:
  std::chrono::steady_clock::duration interval_;
  // Bound to the counters' mcp_event_streams member for as long as this stream object lives.
  ops::GaugeHold open_;
};

http::Response unsupported_version(std::string_view version) {
  KLOG_DEBUG(kLogTarget, "MCP Streamable HTTP: unsupported protocol version",
             {"proto_ver", version});
  return http::Response::text(400, "Unsupported MCP protocol version");
}

}  // namespace

// Entries are checked left to right; for "text/html, application/json;q=0.9", the second entry
// trims to "application/json;q=0.9", is cut at ';' and matches. An empty header yields one empty
// entry, so the answer is false for any non-empty type.
bool accept_header_supports(std::string_view accept, std::string_view media_type) {
  while (true) {
    const auto comma = accept.find(',');
    std::string_view entry = trim(accept.substr(0, comma));
    entry = trim(entry.substr(0, entry.find(';')));
    if (entry == media_type) return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

asio::awaitable<http::Response> streamable_http_handler(McpServerState state,
                                                        http::Request& request) {
  if (auto refusal = mcp_auth_failure(state, request)) co_return std::move(*refusal);

  const std::string_view accept = header_text(request, "accept").value_or("");
  if (!accept_header_supports(accept, "application/json") ||
      !accept_header_supports(accept, "text/event-stream")) {
    KLOG_DEBUG(kLogTarget, "MCP Streamable HTTP: Accept header missing required types",
               {"accept", accept});
    co_return http::Response::text(406, "Not Acceptable");
  }

  // The body decides the era, so it is read first; an undecodable one is of
  // the era its header names.
  const auto version = header_text(request, "mcp-protocol-version");
  // Only the stateless comparison trims the header; is_handshake_version receives it as sent. An
  // absent header counts as a known version.
  const bool stateless_header = version && trim(*version) == kStatelessVersion;
  const bool known_version = !version || is_handshake_version(*version) || stateless_header;
  // The body must be read before the era is decided because the era depends on its _meta, so the
  // handshake version check cannot come first.
  auto body = co_await request.read_body(kMaxBodyBytes);
  if (!body) co_return body.error_response();
  if (!platform::utf8::is_valid(*body)) {
    // An unrecognised header version takes precedence over the JSON-RPC error, so such a client
    // gets the plain-text 400 instead of -32700.
    if (!known_version) co_return unsupported_version(*version);
    co_return json_response(400, invalid_utf8_response());
  }
  auto decoded = decode_request(*body);
  if (!decoded) {
    if (!known_version) co_return unsupported_version(*version);
    KLOG_DEBUG(kLogTarget, "MCP Streamable HTTP: JSON parse error", {"error", decoded.error()});
    co_return json_response(400, parse_error_response(decoded.error()));
  }
  // Passed the raw header, which handle_stateless_request compares against the body's own
  // revision.
  if (is_stateless_request(*decoded, version)) {
    co_return co_await handle_stateless_request(state, request, std::move(*decoded));
  }

  if (version) {
    if (!is_handshake_version(*version)) co_return unsupported_version(*version);
  } else {
    KLOG_DEBUG(kLogTarget,
               "MCP Streamable HTTP: no MCP-Protocol-Version header, defaulting to 2025-03-26");
  }

  // The id and method are copied here because `decoded` is moved into handle_mcp_request below and
  // is unusable afterwards.
  const bool notification = !decoded->id.has_value();
  const std::string method = decoded->method;
  std::optional<JsonText> id = decoded->id;
  // Runs for notifications too: a tools/call without an id is executed and its
  // answer dropped.
  auto answer = co_await handle_mcp_request(state.context(), std::move(*decoded));

  if (notification) {
    KLOG_DEBUG(kLogTarget, "MCP Streamable HTTP: notification", {"method", method});
    co_return http::Response(202);
  }
  // An empty answer for a message that has an id means its method is one that only takes
  // notifications; it is answered with kInvalidRequest instead of being dropped.
  if (!answer) {
    answer = error_response(std::move(id), kInvalidRequest,
                            "Invalid Request: notification method with id");
  }
  auto response = json_response(200, *answer);
  if (method == "initialize") {
    // Handed out for clients that expect one; never stored or checked.
    auto session = generate_session_id();
    // A failure to produce the id discards the answer already built and replies 500 with the error
    // text.
    if (!session) co_return http::Response::text(500, session.error());
    KLOG_DEBUG(kLogTarget, "MCP Streamable HTTP: initialize — generated session ID",
               {"session", *session});
    response.set_header("mcp-session-id", *session);
  }
  co_return response;
}

asio::awaitable<http::Response> streamable_get_handler(McpServerState state,
                                                       http::Request& request) {
  if (auto refusal = mcp_auth_failure(state, request)) co_return std::move(*refusal);
  KLOG_DEBUG(kLogTarget, "MCP Streamable HTTP: GET SSE stream established");
  http::Response response(200);
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  response.set_header("x-accel-buffering", "no");
  // Takes the counters' shared pointer so the gauge it holds stays valid for as long as the stream
  // outlives this handler.
  response.set_stream(
      std::make_unique<KeepaliveStream>(state.keepalive_interval, state.app_state->counters));
  co_return response;
}

asio::awaitable<http::Response> streamable_delete_handler(McpServerState state,
                                                          http::Request& request) {
  // The credential is checked first, so an unauthenticated client receives the credential refusal
  // instead of 405.
  if (auto refusal = mcp_auth_failure(state, request)) co_return std::move(*refusal);
  co_return http::Response::text(405, "Method Not Allowed");
}

}  // namespace kestrune::mcp_server
