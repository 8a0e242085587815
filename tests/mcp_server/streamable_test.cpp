/*
 * Tests for the handshake era of the Streamable HTTP transport on /mcp: a unit check of
 * Accept-header matching, then fixture tests that start a server and send POST, GET and DELETE
 * requests through `send` or a raw socket client. Each fixture test sets its hooks (`tools_call`,
 * `keepalive_interval`, `capture_logs`) before `start()`, because the server is built from them at
 * that point. The POST cases pin down the order of the refusals: Accept, then protocol version,
 * then body decoding. They also check that only `initialize` hands out a session id.
 */
#include "mcp_server/streamable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"

namespace kestrune::mcp_server::testing {
namespace {

using ::testing::HasSubstr;

// Each comma-separated entry is trimmed, cut at its first ';' and compared byte for byte.
// Wildcards, a different case and longer names such as "application/jsonx" never match. For
// example, "\tapplication/json ; charset=utf-8 ,x" yields the entry "application/json", so the
// first case is true.
TEST(AcceptHeader, EntriesAreTrimmedCutAtParametersAndComparedExactly) {
  struct Case {
    const char* accept;
    const char* type;
    bool supported;
  };
  // Entries left empty by ",," or an empty header match nothing, so both of those give false.
  const Case cases[] = {
      {"application/json, text/event-stream", "application/json", true},
      {"application/json, text/event-stream", "text/event-stream", true},
      {"text/event-stream;q=0.5, application/json;q=1", "application/json", true},
      {"text/event-stream;q=0.5, application/json;q=1", "text/event-stream", true},
      {"\tapplication/json ; charset=utf-8 ,x", "application/json", true},
      {"application/json", "text/event-stream", false},
      {"*/*", "application/json", false},
      {"application/*", "application/json", false},
      {"Application/JSON", "application/json", false},
      {"application/jsonx", "application/json", false},
      {"", "application/json", false},
      {",,", "application/json", false},
  };
  // The streamed message names the case by its header and type, because the cases carry no label.
  for (const auto& c : cases) {
    EXPECT_EQ(accept_header_supports(c.accept, c.type), c.supported)
        << "'" << c.accept << "' / " << c.type;
  }
}

class StreamableTransport : public McpServerFixture {};

// The id 1 sent in kPing must come back unchanged in kPong, since the body is compared as exact
// text.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","method":"ping","id":1})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","result":{},"id":1})";

// A case fails a later check only if it passes every earlier one. "accept before version" sends a
// bad version and a non-UTF-8 body and still gets 406. "version before body" gets the plain-text
// version refusal, not a JSON parse error. JSON-RPC errors inside a decoded request still return
// HTTP 200.
TEST_F(StreamableTransport, PostChecksRunInOrder) {
  start();
  const std::string both = "application/json, text/event-stream";
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    int status;
    std::string response;
    // The expected value is compared with `value_or("")`, so an empty string here means no
    // Content-Type header at all. Notifications are answered this way.
    std::string content_type;  // empty: none
  };
  const std::string text = "text/plain; charset=utf-8";
  const std::string json = "application/json";
  // "older accepted version" spells the header in lower case, so header names are matched without
  // regard to case. The 0x80 byte in "accept not text" makes the whole Accept header count as
  // missing.
  const Case cases[] = {
      {"both types", {{"Accept", both}}, std::string(kPing), 200, std::string(kPong), json},
      {"parameters and any order",
       {{"Accept", "text/event-stream;q=0.5, application/json;q=1"}},
       std::string(kPing),
       200,
       std::string(kPong),
       json},
      {"json only",
       {{"Accept", "application/json"}},
       std::string(kPing),
       406,
       "Not Acceptable",
       text},
      {"wildcard", {{"Accept", "*/*"}}, std::string(kPing), 406, "Not Acceptable", text},
      {"no accept", {}, std::string(kPing), 406, "Not Acceptable", text},
      {"accept not text",
       {{"Accept", "application/json, text/event-stream\x80"}},
       std::string(kPing),
       406,
       "Not Acceptable",
       text},
      {"current version",
       {{"Accept", both}, {"MCP-Protocol-Version", "2025-06-18"}},
       std::string(kPing),
       200,
       std::string(kPong),
       json},
      {"older accepted version",
       {{"Accept", both}, {"mcp-protocol-version", "2025-03-26"}},
       std::string(kPing),
       200,
       std::string(kPong),
       json},
      {"newest handshake version",
       {{"Accept", both}, {"MCP-Protocol-Version", "2025-11-25"}},
       std::string(kPing),
       200,
       std::string(kPong),
       json},
      {"unsupported version, body not JSON",
       {{"Accept", both}, {"MCP-Protocol-Version", "2024-11-05"}},
       "{",
       400,
       "Unsupported MCP protocol version",
       text},
      {"unsupported version",
       {{"Accept", both}, {"MCP-Protocol-Version", "2024-11-05"}},
       std::string(kPing),
       400,
       "Unsupported MCP protocol version",
       text},
      {"empty version",
       {{"Accept", both}, {"MCP-Protocol-Version", ""}},
       std::string(kPing),
       400,
       "Unsupported MCP protocol version",
       text},
      {"accept before version",
       {{"Accept", "application/json"}, {"MCP-Protocol-Version", "1"}},
       "\xff",
       406,
       "Not Acceptable",
       text},
      {"version before body",
       {{"Accept", both}, {"MCP-Protocol-Version", "1"}},
       "\xff",
       400,
       "Unsupported MCP protocol version",
       text},
      {"invalid UTF-8",
       {{"Accept", both}},
       "{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\",\"id\":1}",
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"},"id":null})",
       json},
      {"batch",
       {{"Accept", both}},
       R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 2"},"id":null})",
       json},
      {"notification",
       {{"Accept", both}},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202,
       "",
       ""},
      {"unknown notification",
       {{"Accept", both}},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       202,
       "",
       ""},
      {"initialized with an id",
       {{"Accept", both}},
       R"({"jsonrpc":"2.0","method":"notifications/initialized","id":1})",
       200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: notification method with id"},"id":1})",
       json},
      {"string id as sent",
       {{"Accept", both}},
       R"({"jsonrpc":"2.0","method":"ping","id":"abc"})",
       200,
       R"({"jsonrpc":"2.0","result":{},"id":"abc"})",
       json},
      {"tool call without a tool handler",
       {{"Accept", both}},
       R"({"jsonrpc":"2.0","method":"tools/call","id":2})",
       200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: tools/call"},"id":2})",
       json},
  };
  for (const auto& c : cases) {
    auto res = send("POST", "/mcp", c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.response) << c.what;
    EXPECT_EQ(res.header("content-type").value_or(""), c.content_type) << c.what;
    // Every case here expects no session id, successful pings included, because only `initialize`
    // produces one.
    EXPECT_FALSE(res.header("mcp-session-id")) << c.what;
  }
}

// A client asking for 2024-11-05, a version not answered here, is given the newest handshake
// version, 2025-11-25, instead of a refusal.
TEST_F(StreamableTransport, InitializeHandsOutAFreshSessionIdThatIsNeverChecked) {
  start();
  const std::string initialize =
      R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2024-11-05"},"id":0})";
  auto first = send("POST", "/mcp", kStreamableHeaders, initialize);
  auto second = send("POST", "/mcp", kStreamableHeaders, initialize);
  ASSERT_EQ(first.status, 200);
  const auto result = boost::json::parse(first.body).at("result");
  EXPECT_EQ(result.at("protocolVersion"), "2025-11-25");  // the newest for one not answered here
  EXPECT_EQ(result.at("serverInfo").at("name"), "kestrune");

  const auto id1 = first.header("mcp-session-id");
  const auto id2 = second.header("mcp-session-id");
  ASSERT_TRUE(id1 && id2);
  EXPECT_TRUE(is_session_id(*id1)) << *id1;
  EXPECT_TRUE(is_session_id(*id2)) << *id2;
  // Each initialize gets its own id, so two calls in a row must differ.
  EXPECT_NE(*id1, *id2);

  Headers with_foreign_session = kStreamableHeaders;
  // 32 zeros is a well-formed id that was never issued. The request still succeeds, which shows
  // the server does not look the id up.
  with_foreign_session.emplace_back("Mcp-Session-Id", std::string(32, '0'));
  auto listed = send("POST", "/mcp", with_foreign_session,
                     R"({"jsonrpc":"2.0","method":"tools/list","id":1})");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(boost::json::parse(listed.body).at("result").at("tools").as_array().size(), 10u);
}

// A tools/call without an id is a notification, yet its handler still runs exactly once. The reply
// is 202 with an empty body, even though the handler returns an error.
TEST_F(StreamableTransport, NotificationsStillRun) {
  // The counter is shared through a `shared_ptr` so that the lambda copy held by the server and
  // the test see the same count. It is atomic because the handler increments it on the server's
  // side.
  auto calls = std::make_shared<std::atomic<int>>(0);
  tools_call = [calls](std::shared_ptr<const AppState>, boost::json::value,
                       std::optional<JsonText> id,
                       bool) -> boost::asio::awaitable<JsonRpcResponse> {
    ++*calls;
    co_return mcp_error(std::move(id), "ran");
  };
  start();
  auto res = send("POST", "/mcp", kStreamableHeaders,
                  R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"collect"}})");
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(calls->load(), 1);
}

// The GET stream never ends, so the test reads only the response head and then single chunks
// rather than a full response.
TEST_F(StreamableTransport, GetStreamSendsOnlyKeepaliveComments) {
  keepalive_interval = std::chrono::milliseconds(100);
  start();
  RawClient client(port());
  client.send(request_text("GET", "/mcp"));
  const auto opened = std::chrono::steady_clock::now();
  auto head = client.read_response(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
  EXPECT_EQ(client.read_chunk(), ": kestrune-keepalive\n\n");
  // The first keepalive comment is due only after one full interval, measured from before the head
  // was read. With 100 ms, it cannot arrive sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(100));
  EXPECT_EQ(client.read_chunk(), ": kestrune-keepalive\n\n");
}

TEST_F(StreamableTransport, DeleteIsRefused) {
  start();
  auto res = send("DELETE", "/mcp");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method Not Allowed");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  // The 405 reply carries no Allow header.
  EXPECT_FALSE(res.header("allow"));
}

// Each request is chosen to stop at a different point, so that each one logs one distinct debug
// line. They are refusal at Accept, refusal at version, parse failure, notification, initialize,
// and opening a GET stream.
TEST_F(StreamableTransport, DebugLines) {
  capture_logs = true;
  start();
  send("POST", "/mcp", {{"Accept", "text/html"}}, std::string(kPing));
  send("POST", "/mcp",
       {{"Accept", "application/json, text/event-stream"}, {"MCP-Protocol-Version", "x"}},
       std::string(kPing));
  send("POST", "/mcp", kStreamableHeaders, "{");
  send("POST", "/mcp", kStreamableHeaders,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto init =
      send("POST", "/mcp", kStreamableHeaders, R"({"jsonrpc":"2.0","method":"initialize","id":1})");
  RawClient stream(port());
  stream.send(request_text("GET", "/mcp"));
  stream.read_response(/*head_request=*/true);
  stream.close();

  const auto& logs = stop_and_read_logs();
  // The initialize line must contain the exact session id from that response's header. If the
  // header were missing, "?" would make the match fail.
  for (
      const std::string& line : std::vector<std::string>{
          R"("message":"MCP Streamable HTTP: Accept header missing required types","accept":"text/html")",
          R"("message":"MCP Streamable HTTP: unsupported protocol version","proto_ver":"x")",
          R"("message":"MCP Streamable HTTP: no MCP-Protocol-Version header, defaulting to 2025-03-26")",
          R"("message":"MCP Streamable HTTP: JSON parse error","error":"EOF while parsing an object at line 1 column 1")",
          R"("message":"MCP Streamable HTTP: notification","method":"notifications/initialized")",
          R"("message":"MCP Streamable HTTP: initialize — generated session ID","session":")" +
              std::string(init.header("mcp-session-id").value_or("?")) + "\"",
          R"("message":"MCP Streamable HTTP: GET SSE stream established")",
      }) {
    EXPECT_THAT(logs, HasSubstr(line));
  }
}

}  // namespace
}  // namespace kestrune::mcp_server::testing
