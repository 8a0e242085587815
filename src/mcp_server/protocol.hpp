#pragma once

// Method dispatch for one JSON-RPC request, shared by both MCP transports.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mcp_server/jsonrpc.hpp"

namespace kestrune {
struct AppState;
}  // namespace kestrune

namespace kestrune::mcp_server {

// The revisions of the handshake era (initialize, then requests), newest
// first. initialize answers the one the client asks for when it is among
// them, else the newest; a request without MCP-Protocol-Version is taken as
// the oldest.
inline constexpr std::array<std::string_view, 3> kHandshakeVersions = {"2025-11-25", "2025-06-18",
                                                                       "2025-03-26"};
inline constexpr std::string_view kLatestHandshakeVersion = kHandshakeVersions.front();
inline constexpr std::string_view kDefaultHandshakeVersion = kHandshakeVersions.back();

bool is_handshake_version(std::string_view version) noexcept;

// The version initialize answers for the `protocolVersion` a client offers
// (anything else, or nothing, gets the newest).
std::string_view negotiate_handshake_version(const std::optional<boost::json::value>& params);

// The shape of handle_tools_call (mcp_server/tools.hpp). The server passes
// that function; tests pass a stand-in.
using ToolsCallHandler = std::function<boost::asio::awaitable<JsonRpcResponse>(
    std::shared_ptr<const AppState> app_state, boost::json::value params,
    std::optional<JsonText> id, bool allow_collect)>;

// What a request may reach beyond the protocol itself. Cheap to copy: one
// reference-counted pointer, a flag and a function.
struct McpContext {
  std::shared_ptr<const AppState> app_state;
  bool allow_collect = false;  // mcp.allow_collect
  ToolsCallHandler tools_call;
};

// Answers one request. Returns nothing for notifications/initialized, with or
// without an id; every other method gets a response, an unknown one the
// -32601 error. Never fails. Takes its arguments by value: they live in the
// coroutine frame for as long as a tools/call waits.
boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_mcp_request(McpContext ctx,
                                                                          JsonRpcRequest request);

JsonRpcResponse handle_initialize(std::optional<JsonText> id,
                                  const std::optional<boost::json::value>& params);
JsonRpcResponse handle_ping(std::optional<JsonText> id);

}  // namespace kestrune::mcp_server
