#pragma once

// The stateless revision of the Streamable HTTP transport on POST /mcp: no
// initialize and no session; every request names its revision and the
// client's capabilities in params._meta and repeats its revision, method
// and (for tools/call) tool name in headers, which must agree with the body.
// It shares the endpoint with the handshake era: which era a POST belongs to
// is decided by what it carries (is_stateless_request).

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp_server/jsonrpc.hpp"
#include "mcp_server/server.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kestrune::mcp_server {

// The one stateless revision answered.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";

// The _meta keys of a stateless request, and the one of its results.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// How long a client may keep the tool list and the discovery answer: they
// are fixed for the life of the process.
inline constexpr std::int64_t kCatalogueTtlMs = 3'600'000;

// Whether a decoded POST belongs to the stateless era: its params._meta
// carries a protocol version (of any value), or its MCP-Protocol-Version
// header (`header_version`) is the stateless revision.
bool is_stateless_request(const JsonRpcRequest& request,
                          std::optional<std::string_view> header_version);

// The value of an Mcp-Name header: the text itself, or the bytes of its
// "=?base64?...?=" form; nothing when that form does not decode.
std::optional<std::string> decode_header_value(std::string_view value);

// Answers a stateless-era request, credential, Origin and Accept already
// checked. Refusals, in this order, each a JSON-RPC error carrying the
// request's id: the header's revision absent or not the body's (400,
// -32020); _meta, its protocol version or its client capabilities (an
// object) missing (400, -32602); a revision other than kStatelessVersion
// (400, -32022, data {"requested", "supported"}); Mcp-Method absent or not
// the method, or for tools/call Mcp-Name absent or not the tool's name (400,
// -32020). Then server/discover, tools/list and tools/call are answered (200);
// any other method is 404 with -32601, a notification 202.
boost::asio::awaitable<platform::http::Response> handle_stateless_request(
    const McpServerState& state, const platform::http::Request& request, JsonRpcRequest decoded);

}  // namespace kestrune::mcp_server
