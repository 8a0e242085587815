#pragma once

// Tool execution: runs one tools/call against the query service.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>

#include "mcp_server/jsonrpc.hpp"

namespace kestrune {
struct AppState;
}  // namespace kestrune

namespace kestrune::mcp_server {

// Picks the tool named by `params.name`, reads its arguments from
// `params.arguments` and answers with its document or an error text as a tool
// result. A tool name that is not served is a JSON-RPC error (-32601); every
// other failure is a tool result with isError true. `params` is JSON null when
// the request had none; `allow_collect` gates the collect tool.
boost::asio::awaitable<JsonRpcResponse> handle_tools_call(std::shared_ptr<const AppState> app_state,
                                                          boost::json::value params,
                                                          std::optional<JsonText> id,
                                                          bool allow_collect);

}  // namespace kestrune::mcp_server
