#pragma once

// The single-endpoint MCP transport on /mcp, for both eras of the protocol:
// the handshake era (initialize first) and the stateless one (stateless.hpp).
// Each JSON-RPC message is posted to POST /mcp and answered in that HTTP
// response as one JSON document. GET /mcp
// opens an event stream that only ever carries keep-alive comments; DELETE
// /mcp is refused. Nothing is remembered between requests: the session id
// handed out on initialize is neither stored nor checked.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp_server/server.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kestrune::mcp_server {

// The comment the GET /mcp stream sends after each keep-alive interval.
inline constexpr std::string_view kKeepaliveComment = ": kestrune-keepalive\n\n";

// True when one comma-separated entry of `accept`, trimmed and cut at its first
// ';' (parameters dropped), equals `media_type` byte for byte. Wildcards do not
// count.
bool accept_header_supports(std::string_view accept, std::string_view media_type);

// POST /mcp. Checks, in order: credential (401), Accept naming both
// application/json and text/event-stream (406), UTF-8 and decoding (400 with
// a -32700 error; 400 "Unsupported MCP protocol version" instead when the
// MCP-Protocol-Version header names no revision answered here). A request of
// the stateless era then goes to handle_stateless_request (stateless.hpp).
// One of the handshake era: MCP-Protocol-Version, when present, must be one of
// kHandshakeVersions (400); a notification gets 202 with an empty body, a
// request with an id 200 and its JSON-RPC answer; initialize also gets an
// Mcp-Session-Id.
boost::asio::awaitable<platform::http::Response> streamable_http_handler(
    McpServerState state, platform::http::Request& request);

// GET /mcp: a stream that sends kKeepaliveComment after every
// `state.keepalive_interval` and nothing else, until the client leaves.
boost::asio::awaitable<platform::http::Response> streamable_get_handler(
    McpServerState state, platform::http::Request& request);

// DELETE /mcp: 405 "Method Not Allowed" once the credential passes.
boost::asio::awaitable<platform::http::Response> streamable_delete_handler(
    McpServerState state, platform::http::Request& request);

}  // namespace kestrune::mcp_server
