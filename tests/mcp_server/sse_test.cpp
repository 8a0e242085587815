/*
 * Tests the SSE transport: session id generation, the capacity refusal response, the per-session
 * event queue, and the stream and message routes end to end. The SseQueue test runs sse_handler
 * and message_handler in-process on an io_context polled by hand, so backpressure can be observed.
 * The SseTransport tests use McpServerFixture and SseSession over real sockets. A session opens
 * with an endpoint event naming /mcp/message/<id>, each post to that path gets an empty 200, and
 * each JSON-RPC answer arrives on that session's stream as an event shaped like data_event's
 * output.
 */
#include "mcp_server/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"

namespace kestrune::mcp_server::testing {
namespace {

using ::testing::HasSubstr;

// An unnamed SSE event: one data line followed by the blank line that ends the event.
std::string data_event(const std::string& json) {
  return "data: " + json + "\n\n";
}

// Every one of 200 ids must pass is_session_id and be distinct, and generate_session_id reports
// failure as an error value rather than by throwing.
TEST(SessionId, ThirtyTwoLowercaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = generate_session_id();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_session_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The hint argument becomes the Retry-After value, and a zero hint leaves the header out.
TEST(SessionCapacity, ServiceUnavailableWithRetryAfterOnlyAboveZero) {
  auto with_hint = session_capacity_response(5);
  EXPECT_EQ(with_hint.status(), 503);
  EXPECT_EQ(with_hint.body(), "Service Unavailable");
  EXPECT_EQ(with_hint.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(with_hint.header("retry-after"), "5");
  EXPECT_FALSE(session_capacity_response(0).header("retry-after"));
}

// The handlers driven in-process, the stream pulled by hand: the queue's
// capacity is visible only when the client does not read.
TEST(SseQueue, APostWaitsForRoomOnceSixtyFourEventsAreQueued) {
  namespace asio = boost::asio;
  namespace http = platform::http;
  asio::io_context io;
  // Runs what is ready; nothing here waits on a clock or a socket.
  auto settle = [&io] {
    // restart is needed because poll leaves the context stopped once it runs out of ready work,
    // and a stopped context would run nothing on the next call.
    io.restart();
    io.poll();
  };
  auto state = McpServerState::create(make_app_state(), false);

  auto open = http::Request::make("GET", "/mcp/sse");
  std::optional<http::Response> opened;
  asio::co_spawn(io, sse_handler(state, open), [&](std::exception_ptr e, http::Response r) {
    if (e) std::rethrow_exception(e);
    opened = std::move(r);
  });
  settle();
  // The handler answers with a stream response, and take_stream hands its event source to the
  // test, which pulls each event with next().
  ASSERT_TRUE(opened && opened->is_stream());
  auto stream = opened->take_stream();
  // Spawns one next() and polls. If no event is ready yet, the returned optional is empty and that
  // next() stays pending on the context.
  auto pull = [&] {
    std::optional<std::string> event;
    asio::co_spawn(io, stream->next(), [&](std::exception_ptr e, std::optional<std::string> got) {
      if (e) std::rethrow_exception(e);
      event = std::move(got);
    });
    settle();
    return event;
  };
  const auto endpoint = pull();
  ASSERT_TRUE(endpoint);
  // The endpoint event ends with /mcp/message/ followed by a 32-character id and the event
  // terminator, so the 32 characters after the last slash are the id.
  const std::string id = endpoint->substr(endpoint->rfind('/') + 1, 32);

  // Each request sits behind a unique_ptr so its address stays fixed as posts grows while earlier
  // handlers are still suspended.
  std::vector<std::unique_ptr<http::Request>> posts;
  int answered = 0;
  auto post = [&](int n) {
    posts.push_back(std::make_unique<http::Request>(http::Request::make(
        "POST", "/mcp/message/" + id, {},
        R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(n) + "}")));
    // The handler reads the session from this path parameter, which is set by hand because no
    // router runs here.
    posts.back()->set_path_param("session_id", id);
    asio::co_spawn(io, message_handler(state, *posts.back()),
                   [&](std::exception_ptr e, http::Response r) {
                     if (e) std::rethrow_exception(e);
                     EXPECT_EQ(r.status(), 200);
                     ++answered;
                   });
  };
  // kSessionQueueCapacity posts fit in the queue while the stream is not read, so each one is
  // answered 200 during the same settle.
  for (int n = 1; n <= static_cast<int>(kSessionQueueCapacity); ++n) post(n);
  settle();
  EXPECT_EQ(answered, static_cast<int>(kSessionQueueCapacity));

  // One post beyond the capacity finds the queue full and stays suspended. Pulling the first
  // answer frees a slot, and the next settle lets that post enqueue and finish.
  post(65);
  settle();
  EXPECT_EQ(answered, static_cast<int>(kSessionQueueCapacity));  // waiting for room
  EXPECT_EQ(pull(), data_event(R"({"jsonrpc":"2.0","result":{},"id":1})"));
  settle();
  EXPECT_EQ(answered, static_cast<int>(kSessionQueueCapacity) + 1);

  // Dropping the stream ends the session: the clean-up removes it.
  stream.reset();
  settle();
  auto late = http::Request::make("POST", "/mcp/message/" + id, {}, "{}");
  late.set_path_param("session_id", id);
  int late_status = 0;
  asio::co_spawn(io, message_handler(state, late), [&](std::exception_ptr e, http::Response r) {
    if (e) std::rethrow_exception(e);
    late_status = r.status();
  });
  settle();
  // Once the stream is gone and the clean-up has run, the same id is unknown and gets 404.
  EXPECT_EQ(late_status, 404);
}

class SseTransport : public McpServerFixture {};

// The stream is chunked with no-cache, and its first event is named endpoint and carries the
// message path. A second session gets a different id.
TEST_F(SseTransport, StreamOpensWithTheEndpointEvent) {
  start();
  SseSession session(port());
  ASSERT_EQ(session.head().status, 200);
  EXPECT_EQ(session.head().header("content-type"), "text/event-stream");
  EXPECT_EQ(session.head().header("cache-control"), "no-cache");
  EXPECT_EQ(session.head().header("transfer-encoding"), "chunked");
  EXPECT_THAT(session.first_event(), ::testing::StartsWith("event: endpoint\ndata: /mcp/message/"));
  EXPECT_TRUE(is_session_id(session.id())) << session.first_event();
  EXPECT_EQ(session.first_event(), "event: endpoint\ndata: /mcp/message/" + session.id() + "\n\n");

  SseSession other(port());
  EXPECT_NE(other.id(), session.id());
}

TEST_F(SseTransport, AnswersTravelDownTheStreamAndThePostGetsAnEmpty200) {
  start();
  SseSession session(port());

  auto posted =
      send("POST", session.message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":7})");
  // The POST itself carries nothing, neither a body nor a content type; the answer travels down
  // the stream instead.
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "");
  EXPECT_FALSE(posted.header("content-type"));
  EXPECT_EQ(session.next_event(), data_event(R"({"jsonrpc":"2.0","result":{},"id":7})"));

  // A notification with no answer queues nothing: the next event is the ping's.
  EXPECT_EQ(send("POST", session.message_path(), {},
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
                .status,
            200);
  EXPECT_EQ(
      send("POST", session.message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":"b"})")
          .status,
      200);
  EXPECT_EQ(session.next_event(), data_event(R"({"jsonrpc":"2.0","result":{},"id":"b"})"));

  // Other requests without an id are answered here, with id null.
  send("POST", session.message_path(), {}, R"({"jsonrpc":"2.0","method":"tools/list"})");
  const auto listed = session.next_event();
  EXPECT_THAT(listed, ::testing::StartsWith(R"(data: {"jsonrpc":"2.0","result":{"tools":[)"));
  EXPECT_THAT(listed, ::testing::EndsWith("\"id\":null}\n\n"));
}

// Each body reaches the session but fails to decode: invalid UTF-8, a batch array, or a duplicated
// id. The POST still gets 200, and the parse error is sent down the stream with id null, since no
// id could be read; the messages carry the decoder's text with line and column.
TEST_F(SseTransport, BodiesThatAreNotRequestsBecomeParseErrorEvents) {
  start();
  SseSession session(port());
  struct Case {
    std::string body;
    std::string event;
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"method\":\"p\xffng\",\"id\":1}",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 2"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1,"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: duplicate field `id` at line 1 column 44"},"id":null})"},
  };
  for (const auto& c : cases) {
    auto posted = send("POST", session.message_path(), {}, c.body);
    EXPECT_EQ(posted.status, 200) << c.body;
    EXPECT_EQ(session.next_event(), data_event(c.event)) << c.body;
  }
}

// The fixture hands its tools_call and allow_collect to the server. The hook echoes the flag and
// the serialised params, so the event shows that both arrived unchanged.
TEST_F(SseTransport, ToolCallsReachTheToolHandler) {
  tools_call = [](std::shared_ptr<const AppState>, boost::json::value params,
                  std::optional<JsonText> id,
                  bool allow) -> boost::asio::awaitable<JsonRpcResponse> {
    co_return mcp_error(std::move(id), std::string(allow ? "allowed " : "refused ") +
                                           boost::json::serialize(params));
  };
  allow_collect = true;
  start();
  SseSession session(port());
  send("POST", session.message_path(), {},
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"},"id":3})");
  EXPECT_EQ(
      session.next_event(),
      data_event(
          R"({"jsonrpc":"2.0","result":{"content":[{"text":"Error: allowed {\"name\":\"x\"}","type":"text"}],"isError":true},"id":3})"));
}

TEST_F(SseTransport, ToolCallsWithoutAToolHandlerAreMethodNotFound) {
  start();
  SseSession session(port());
  send("POST", session.message_path(), {}, R"({"jsonrpc":"2.0","method":"tools/call","id":3})");
  EXPECT_EQ(
      session.next_event(),
      data_event(
          R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: tools/call"},"id":3})"));
}

// The posts go to b first and then to a, and each stream still shows only the answer addressed to
// it.
TEST_F(SseTransport, EachSessionGetsOnlyItsOwnAnswers) {
  start();
  SseSession a(port());
  SseSession b(port());
  send("POST", b.message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":"for-b"})");
  send("POST", a.message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":"for-a"})");
  EXPECT_EQ(a.next_event(), data_event(R"({"jsonrpc":"2.0","result":{},"id":"for-a"})"));
  EXPECT_EQ(b.next_event(), data_event(R"({"jsonrpc":"2.0","result":{},"id":"for-b"})"));
}

// Ids are matched case-sensitively: an uppercased live id is as unknown as one never issued, and
// both get a plain-text 404. The log check looks only at the id that was never issued.
TEST_F(SseTransport, UnknownSessionsGet404) {
  capture_logs = true;
  start();
  SseSession live(port());
  std::string upper = live.id();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string never_issued(32, 'a');
  for (const auto& id : {never_issued, upper}) {
    auto res =
        send("POST", "/mcp/message/" + id, {}, R"({"jsonrpc":"2.0","method":"ping","id":1})");
    EXPECT_EQ(res.status, 404) << id;
    EXPECT_EQ(res.body, "Session not found");
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }
  live.close();
  EXPECT_THAT(stop_and_read_logs(),
              HasSubstr(R"("message":"MCP session not found","session":")" + never_issued + "\""));
}

// The server notices the departure asynchronously, so the test polls until the message path
// answers 404 and then checks that the establish and clean-up log lines both carry the id.
TEST_F(SseTransport, SessionEndsWhenTheClientLeaves) {
  capture_logs = true;
  start();
  auto session = std::make_unique<SseSession>(port());
  const std::string path = session->message_path();
  const std::string id = session->id();
  session.reset();
  EXPECT_TRUE(eventually([&] {
    return send("POST", path, {}, R"({"jsonrpc":"2.0","method":"ping","id":1})").status == 404;
  }));
  const auto& logs = stop_and_read_logs();
  EXPECT_THAT(logs, HasSubstr(R"("message":"MCP SSE session established","session":")" + id));
  EXPECT_THAT(
      logs, HasSubstr(R"("message":"MCP SSE session cleaned up on disconnect","session":")" + id));
}

// start takes the session limit. Once two streams are open, a third is refused with 503, and
// closing one frees a slot only after its clean-up runs, hence the polling. The log line reports
// both the current count and the limit.
TEST_F(SseTransport, FullSessionMapRefusesUntilAStreamCloses) {
  capture_logs = true;
  start(/*max_sessions=*/2);
  auto first = std::make_unique<SseSession>(port());
  SseSession second(port());
  ASSERT_EQ(second.head().status, 200);

  SseSession refused(port());
  EXPECT_EQ(refused.head().status, 503);
  EXPECT_EQ(refused.head().header("retry-after"), "5");
  EXPECT_EQ(refused.head().header("content-type"), "text/plain; charset=utf-8");

  first.reset();
  EXPECT_TRUE(eventually([&] { return SseSession(port()).head().status == 200; }));
  EXPECT_THAT(
      stop_and_read_logs(),
      HasSubstr(
          R"("message":"MCP SSE session rejected — session map at capacity","session_count":2,"max_sessions":2)"));
}

// With retry_after_secs set to zero on the app, the 503 leaves Retry-After out, as
// session_capacity_response(0) does.
TEST_F(SseTransport, RetryAfterIsLeftOutWhenConfiguredZero) {
  app->retry_after_secs = 0;
  start(/*max_sessions=*/1);
  SseSession held(port());
  SseSession refused(port());
  EXPECT_EQ(refused.head().status, 503);
  EXPECT_FALSE(refused.head().header("retry-after"));
}

// Opens exactly kMaxSessions streams under the default limit, checking each one's status so a
// failure names the stream. The next stream is refused, and after one is closed a new one
// eventually opens.
TEST_F(SseTransport, The1025thConcurrentStreamIsRefused) {
  start();
  std::vector<std::unique_ptr<SseSession>> open;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    open.push_back(std::make_unique<SseSession>(port()));
    ASSERT_EQ(open.back()->head().status, 200) << "stream " << i + 1;
  }
  EXPECT_EQ(SseSession(port()).head().status, 503);
  open.pop_back();
  EXPECT_TRUE(eventually([&] { return SseSession(port()).head().status == 200; }));
}

// With a limit of one, a HEAD on the stream path returns the stream's content type but must not
// keep a session, so a real stream can still open afterwards.
TEST_F(SseTransport, HeadOpensNoLastingSession) {
  start(/*max_sessions=*/1);
  auto head = send("HEAD", "/mcp/sse");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_TRUE(eventually([&] { return SseSession(port()).head().status == 200; }));
}

}  // namespace
}  // namespace kestrune::mcp_server::testing
