#pragma once

// The tools the MCP server offers, as tools/list describes them. The list is
// the same for every client and configuration: tools that configuration
// switches off are listed and refuse when called.

#include <boost/json/value.hpp>

#include <optional>

#include "mcp_server/jsonrpc.hpp"

namespace kestrune::mcp_server {

// {"tools":[...]}: the ten tools in their fixed order, each with its name,
// description and input schema.
boost::json::value tool_catalogue();

// Answers tools/list; its params (a pagination cursor, say) are not read.
JsonRpcResponse handle_tools_list(std::optional<JsonText> id);

}  // namespace kestrune::mcp_server
