/*
 * Drives handle_mcp_request to completion on a private io_context and checks the exact serialised
 * JSON-RPC replies for each method the dispatcher serves or refuses. Bodies go through
 * decode_request first, so answer exercises decoding, dispatch and serialize_response together,
 * and result_of then reads the result member out of that text. Tool calls go to FakeTools, whose
 * context installs a tools_call hook that records what it was handed. A fixture routes JSON logs
 * into a string so the per-request log line can be checked, and a missing response is rendered as
 * "(none)" so notifications can be told apart from answered requests.
 */
#include "mcp_server/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mcp_server/semantics.hpp"
#include "platform/log.hpp"

namespace kestrune::mcp_server {
namespace {

using testing::HasSubstr;

// Runs one dispatch synchronously: co_spawn queues the coroutine and io.run() returns once it
// completes. An exception from the handler is rethrown in the completion handler and so escapes
// io.run() into the test. The check on done catches a coroutine that stalled waiting on something
// this private context never delivers.
std::optional<JsonRpcResponse> run(McpContext ctx, JsonRpcRequest request) {
  boost::asio::io_context io;
  std::optional<JsonRpcResponse> out;
  bool done = false;
  boost::asio::co_spawn(io, handle_mcp_request(std::move(ctx), std::move(request)),
                        [&](std::exception_ptr e, std::optional<JsonRpcResponse> response) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(response);
                          done = true;
                        });
  io.run();
  EXPECT_TRUE(done);
  return out;
}

// The serialised answer to one message body, or "(none)".
std::string answer(const std::string& body, McpContext ctx = {}) {
  auto request = decode_request(body);
  // A decode failure comes back as text rather than failing here, so an equality check against the
  // expected reply shows the decoder's message.
  if (!request) return "decode failed: " + request.error();
  const auto response = run(std::move(ctx), std::move(*request));
  return response ? serialize_response(*response) : "(none)";
}

boost::json::value result_of(const std::string& body) {
  // parse throws on "(none)" or a decode-failure string, and at throws on an error reply, which
  // has no result member, so this helper suits only requests that must succeed.
  const auto answered = boost::json::parse(answer(body));
  return answered.at("result");
}

// The jsonrpc member is not checked, and each reply here says 2.0; string, fractional and absent
// ids are echoed, with an absent id written as null.
TEST(McpDispatch, PingAnswersTheEmptyObjectWhateverTheJsonrpcText) {
  EXPECT_EQ(answer(R"({"jsonrpc":"1.0","method":"ping","id":7})"),
            R"({"jsonrpc":"2.0","result":{},"id":7})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"ping","id":"abc"})"),
            R"({"jsonrpc":"2.0","result":{},"id":"abc"})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"ping","id":1.5})"),
            R"({"jsonrpc":"2.0","result":{},"id":1.5})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"ping"})"),
            R"({"jsonrpc":"2.0","result":{},"id":null})");
}

TEST(McpDispatch, InitializeAnnouncesToolsAndAnswersTheOfferedVersion) {
  // The client's capabilities are not read.
  const std::string reply = answer(
      R"({"jsonrpc":"2.0","method":"initialize","id":0,"params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{"sampling":{}},"clientInfo":{"name":"c","version":"9"}}})");
  // Members in key order on the wire.
  EXPECT_THAT(reply,
              testing::StartsWith(
                  R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")"));
  // Only the two ends of the reply are matched because the instructions text sits between them;
  // the size check below ensures nothing else is in the result.
  EXPECT_THAT(reply,
              testing::EndsWith(R"(","protocolVersion":"2025-06-18",)"
                                R"("serverInfo":{"name":"kestrune","version":"1.2.0"}},"id":0})"));
  const auto result = boost::json::parse(reply).at("result");
  // The four members are capabilities, instructions, protocolVersion and serverInfo.
  EXPECT_EQ(result.as_object().size(), 4u);
  EXPECT_EQ(std::string_view(result.at("instructions").as_string()), get_semantics());

  // A revision answered here is echoed; anything else, or nothing, gets the
  // newest.
  const struct {
    const char* params;
    const char* version;
  } offers[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"([])", "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  // Builds an initialize request with the given params text, or with no params when it is nullptr.
  // An unanswered revision, a numeric version, an array params and no params all fall back to the
  // same default revision.
  for (const auto& offer : offers) {
    std::string request = R"({"jsonrpc":"2.0","method":"initialize","id":1)";
    if (offer.params != nullptr) request += std::string(R"(,"params":)") + offer.params;
    const auto answered = result_of(request + "}");
    EXPECT_EQ(answered.at("protocolVersion"), offer.version) << request;
  }
}

// The method name alone makes this a notification, so an id does not turn it into an answered
// request.
TEST(McpDispatch, InitializedNotificationGetsNoAnswerEvenWithAnId) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "(none)");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/initialized","id":3})"), "(none)");
}

// Each error keeps the request id, null when absent, and the message appends the method verbatim,
// so a trailing space or an empty name stays visible in the text.
TEST(McpDispatch, UnservedMethodsGetMethodNotFound) {
  const struct {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"resources/list","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: resources/list"},"id":2})"},
      // A notification we do not know is still answered here.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":null})"},
      // Names are compared exactly.
      {R"({"jsonrpc":"2.0","method":"Ping","id":"p"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Ping"},"id":"p"})"},
      {R"({"jsonrpc":"2.0","method":"tools/list ","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: tools/list "},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: "},"id":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.body), c.reply) << c.body;
}

// A cursor changes nothing, so both requests give identical bytes. Without an id the result
// matches but the id is null, which is why the results are compared rather than the whole reply.
TEST(McpDispatch, ToolsListIsAnsweredWithoutAnIdAndIgnoresItsCursor) {
  const auto plain = answer(R"({"jsonrpc":"2.0","method":"tools/list","id":9})");
  const auto paged =
      answer(R"({"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"abc"},"id":9})");
  EXPECT_EQ(plain, paged);
  const auto anonymous = answer(R"({"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_THAT(anonymous, testing::EndsWith(R"(,"id":null})"));
  EXPECT_EQ(boost::json::parse(anonymous).at("result"), boost::json::parse(plain).at("result"));
}

// Stands in for tool execution and records what the dispatcher handed over.
struct FakeTools {
  int calls = 0;
  boost::json::value params;
  std::optional<JsonText> id;
  bool allow_collect = false;

  // The hook captures this, so the FakeTools must outlive every answer run with its context. Each
  // call counts up calls and overwrites the recorded params, id and flag, so only the latest call
  // can be inspected.
  McpContext context(bool allow_collect_flag) {
    McpContext ctx;
    ctx.allow_collect = allow_collect_flag;
    ctx.tools_call = [this](std::shared_ptr<const AppState>, boost::json::value p,
                            std::optional<JsonText> i,
                            bool allow) -> boost::asio::awaitable<JsonRpcResponse> {
      ++calls;
      params = std::move(p);
      id = i;
      allow_collect = allow;
      // The expected reply in the test below shows that mcp_error yields a result with isError
      // true and the text prefixed "Error: ", not a JSON-RPC error object.
      co_return mcp_error(std::move(i), "from the fake");
    };
    return ctx;
  }
};

// The id is too large for any 64-bit integer, yet the reply and the id handed to the tool keep its
// digits unchanged, and limit stays a double rather than being narrowed to an integer.
TEST(McpDispatch, ToolsCallIsHandedToToolExecution) {
  FakeTools tools;
  const auto reply =
      answer(R"({"jsonrpc":"2.0","method":"tools/call","id":12345678901234567890123,)"
             R"("params":{"name":"get_latest","arguments":{"tag":"t","limit":2.0}}})",
             tools.context(true));
  EXPECT_EQ(
      reply,
      R"({"jsonrpc":"2.0","result":{"content":[{"text":"Error: from the fake","type":"text"}],)"
      R"("isError":true},"id":12345678901234567890123})");
  EXPECT_EQ(tools.calls, 1);
  EXPECT_EQ(tools.params,
            boost::json::parse(R"({"name":"get_latest","arguments":{"tag":"t","limit":2.0}})"));
  EXPECT_TRUE(tools.params.at("arguments").at("limit").is_double());
  ASSERT_TRUE(tools.id);
  EXPECT_EQ(tools.id->str(), "12345678901234567890123");
  EXPECT_TRUE(tools.allow_collect);

  // Without params the tool sees JSON null; without an id, none.
  answer(R"({"jsonrpc":"2.0","method":"tools/call"})", tools.context(false));
  EXPECT_EQ(tools.calls, 2);
  EXPECT_TRUE(tools.params.is_null());
  EXPECT_FALSE(tools.id);
  EXPECT_FALSE(tools.allow_collect);
}

// A default McpContext has no tools_call hook, so tools/call is refused like an unknown method,
// even for get_semantics.
TEST(McpDispatch, ToolsCallWithoutToolExecutionIsNotServed) {
  EXPECT_EQ(
      answer(R"({"jsonrpc":"2.0","method":"tools/call","id":1,"params":{"name":"get_semantics"}})"),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: tools/call"},"id":1})");
}

// Sends JSON logs for the mcp_server target at debug level into captured_. TearDown reinitialises
// logging with default settings so later tests do not write into this fixture's destroyed string.
class McpDispatchLog : public testing::Test {
 protected:
  void SetUp() override {
    log::Settings settings;
    settings.format = log::Format::Json;
    settings.filter = "kestrune::mcp_server=debug";
    settings.out = &captured_;
    log::init(settings);
  }
  void TearDown() override { log::init(log::Settings{}); }

  std::string captured_;
};

// Both a notification with no answer and an unknown method produce the same log message, so
// logging happens whether or not the method is served.
TEST_F(McpDispatchLog, EveryRequestIsLoggedWithItsMethod) {
  answer(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  answer(R"({"jsonrpc":"2.0","method":"no/such","id":1})");
  EXPECT_THAT(captured_, HasSubstr(R"("message":"MCP tool call")"));
  EXPECT_THAT(captured_, HasSubstr(R"("method":"notifications/initialized")"));
  EXPECT_THAT(captured_, HasSubstr(R"("method":"no/such")"));
  EXPECT_THAT(captured_, HasSubstr(R"("target":"kestrune::mcp_server")"));
}

}  // namespace
}  // namespace kestrune::mcp_server
