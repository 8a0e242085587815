#pragma once

// The two-endpoint MCP transport over Server-Sent Events. GET /mcp/sse opens a
// session: a long-lived event stream whose first event names the URL to post
// messages to. Each POST /mcp/message/{session_id} is answered with an empty
// 200 once its JSON-RPC answer has been queued; the answer itself travels down
// the stream as a data-only event. A session is its stream and the queue that
// feeds it, and ends when the stream ends.
//
// Stream format:
//   event: endpoint\ndata: /mcp/message/<id>\n\n      once, first
//   data: <compact JSON-RPC response>\n\n              per answer
// Nothing else: no comments, keep-alives, retry fields or event ids.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp_server/server.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/result.hpp"

namespace kestrune::mcp_server {

// Events a session's queue holds before a POST waits for the client to read.
inline constexpr std::size_t kSessionQueueCapacity = 64;

// 32 lowercase hex digits: 16 bytes from the operating system's random source,
// in order. Fails with "OS entropy source unavailable — cannot generate secure
// session ID" when the source does.
platform::Result<std::string> generate_session_id();

// 503 "Service Unavailable" (text/plain; charset=utf-8), with `retry-after`
// when `retry_after_secs` is above 0.
platform::http::Response session_capacity_response(std::uint64_t retry_after_secs);

// GET /mcp/sse: registers a session and answers with its event stream; 503 at
// the session limit. The session is removed as soon as the stream is dropped
// (the client left, the connection closed, or the server was aborted).
boost::asio::awaitable<platform::http::Response> sse_handler(McpServerState state,
                                                             platform::http::Request& request);

// POST /mcp/message/{session_id}: 404 "Session not found" for an id not in the
// map; otherwise queues the answer (a -32700 error for a body that is not UTF-8
// or not a request; nothing for a notification that has none), waiting for
// room, and answers 200 with an empty body.
boost::asio::awaitable<platform::http::Response> message_handler(McpServerState state,
                                                                 platform::http::Request& request);

}  // namespace kestrune::mcp_server
