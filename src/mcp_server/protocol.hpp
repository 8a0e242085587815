#pragma once

// Method dispatch for one JSON-RPC request, shared by both MCP transports.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mcp_server/jsonrpc.hpp"

namespace kestrune {
struct AppState;
}  // namespace kestrune

namespace kestrune::mcp_server {

// The version we speak, whatever version a client asks for.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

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

JsonRpcResponse handle_initialize(std::optional<JsonText> id);
JsonRpcResponse handle_ping(std::optional<JsonText> id);

}  // namespace kestrune::mcp_server
