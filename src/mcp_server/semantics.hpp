#pragma once

// The data-semantics reference: what the stored data means, for an agent
// reading query results. It is sent as the instructions of `initialize` and
// as the result of the get_semantics tool.

#include <optional>
#include <string_view>

#include "mcp_server/jsonrpc.hpp"

namespace kestrune::mcp_server {

// The reference text itself: Markdown, Unix line ends, one final line feed.
std::string_view get_semantics() noexcept;

// The get_semantics tool: the text as a successful tool result. It takes no
// arguments, so the caller does not pass any.
JsonRpcResponse handle_tool_get_semantics(std::optional<JsonText> id);

}  // namespace kestrune::mcp_server
