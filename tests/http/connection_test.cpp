// Wire behaviour of connections: header case, framing, keep-alive,
// pipelining, malformed input, unread bodies and streaming bodies.

#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "http/http_test_support.hpp"
#include "platform/http/router.hpp"

namespace kestrune::platform::http {
namespace {

namespace asio = boost::asio;
using testing::Event;
using testing::RawClient;
using testing::TestServer;

// Reads the whole body. If reading fails, it answers with the error response the read result
// provides; otherwise it echoes the body with 200. Several tests rely on this through /echo.
asio::awaitable<Response> echo_body(Request& req) {
  auto body = co_await read_body(req);
  if (!body) co_return body.error_response();
  co_return Response(200, std::string(*body));
}

// /hello sets a mix of valid and invalid headers, /echo echoes the body, and /ignore answers 204
// without reading the body, which leaves the connection to deal with it.
Handler basic_routes() {
  Router router;
  router.get("/hello", [](Request&) -> asio::awaitable<Response> {
    Response res(200, "hi");
    res.set_header("Content-Type", "text/plain");
    res.set_header("X-Custom-Header", "Value Kept");
    res.set_header("Content-Length", "999");  // the transport's own: ignored
    // Headers that cannot go out as they are: dropped, the others kept.
    res.add_header("X-Split", "a\r\nInjected: yes");
    res.add_header("Bad Name", "v");
    res.add_header("X-Del", "a\x7f");
    // A tab inside a value goes out unchanged, unlike the CR LF and DEL values above.
    res.add_header("X-Tab", "a\tb");
    co_return res;
  });
  router.post("/echo", echo_body);
  router.post("/ignore", [](Request&) -> asio::awaitable<Response> { co_return Response(204); });
  return router.handler();
}

// Only content-length and date are added by the transport, after the handler's own headers in the
// order they were set. The handler's content-length of 999 is replaced by the real size, 2. Every
// name goes out in lower case.
TEST(ConnectionTest, HeaderNamesGoOutInLowerCaseWithOnlyTransportExtras) {
  TestServer server(basic_routes());
  RawClient client(server.port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = client.read_response();
  EXPECT_EQ(res.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(res.body, "hi");
  std::vector<std::string> names;
  for (const auto& [name, value] : res.headers) {
    names.push_back(name);
    // The cast to unsigned char keeps isupper defined for bytes above 0x7f.
    for (char c : name) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-custom-header", "x-tab",
                                             "content-length", "date"}));
  EXPECT_EQ(res.header("x-custom-header"), "Value Kept");
  EXPECT_EQ(res.header("x-tab"), "a\tb");
  EXPECT_EQ(res.header("content-length"), "2");
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  auto date = res.header("date").value_or("");
  // An IMF-fixdate is always 29 characters, with ", " at offset 3 and " GMT" at offset 25.
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_EQ(date.substr(25), " GMT");
}

// Header lookup ignores case (X-Raw against x-raw, then X-RAW). Values keep non-ASCII bytes and
// tabs as sent. header_values returns every repeated header in arrival order.
TEST(ConnectionTest, HandlersSeeRawHeaderBytesAndEveryValue) {
  TestServer server([](Request& req) -> asio::awaitable<Response> {
    std::string seen = std::string(req.header("X-Raw").value_or("<none>"));
    for (auto value : req.header_values("authorization")) seen += "|" + std::string(value);
    co_return Response(200, seen);
  });
  RawClient client(server.port());
  client.send(
      "GET / HTTP/1.1\r\nhost: x\r\nx-raw: a\x80\xff\tb\r\nAuthorization: Basic one\r\n"
      "authorization: Basic two\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "a\x80\xff\tb|Basic one|Basic two");
  // The next request on the connection sees its own head only, even where it
  // is shorter than the last one.
  client.send("GET / HTTP/1.1\r\nX-RAW: z\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "z");
}

// Kept-alive responses carry no connection header; only the closing answer is marked.
TEST(ConnectionTest, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer server(basic_routes());
  RawClient client(server.port());
  for (int i = 0; i < 5; ++i) {
    // Shorter each time: a body never shows what an earlier one left behind.
    std::string body = std::string(static_cast<std::size_t>(5 - i), 'x') + std::to_string(i);
    client.send("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    auto res = client.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("connection"), std::nullopt);
  }
  // A client that asks to close gets its answer, marked, then the close.
  client.send("GET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  auto res = client.read_response();
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(ConnectionTest, Http10GetsOneAnswerThenClose) {
  TestServer server(basic_routes());
  RawClient client(server.port());
  client.send("GET /hello HTTP/1.0\r\n\r\n");
  auto res = client.read_response();
  EXPECT_EQ(res.head.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(res.body, "hi");
  EXPECT_TRUE(client.closed_by_peer());
}

// Five requests arrive in one write. The chunked body 3 "thi" + 2 "rd" reassembles to "third".
TEST(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(basic_routes());
  RawClient client(server.port());
  client.send(
      "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nfirst"
      "GET /hello HTTP/1.1\r\nhost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
      "3\r\nthi\r\n2\r\nrd\r\n0\r\n\r\n"
      "POST /ignore HTTP/1.1\r\nhost: x\r\ncontent-length: 6\r\n\r\nunread"
      "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nfifth");
  EXPECT_EQ(client.read_response().body, "first");
  EXPECT_EQ(client.read_response().body, "hi");
  EXPECT_EQ(client.read_response().body, "third");
  EXPECT_EQ(client.read_response().status, 204);    // its unread body is drained...
  EXPECT_EQ(client.read_response().body, "fifth");  // ...and not taken for a request
}

// Each malformed request uses its own connection and gets a 400 with an empty body, followed by a
// close. An oversized head gets 431. The good connection keeps working throughout.
TEST(ConnectionTest, MalformedRequestGets400AndDoesNotDisturbOthers) {
  TestServer server(basic_routes());
  RawClient good(server.port());
  good.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(good.read_response().status, 200);

  const char* garbage[] = {
      "this is not http\r\n\r\n",
      "GET /hello HTTP/1.1\r\nbad header line\r\n\r\n",
      "POST /echo HTTP/1.1\r\ncontent-length: abc\r\n\r\n",
  };
  for (const char* text : garbage) {
    RawClient bad(server.port());
    bad.send(text);
    auto res = bad.read_response();
    EXPECT_EQ(res.status, 400) << text;
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(bad.closed_by_peer()) << text;
  }
  RawClient huge(server.port());
  huge.send("GET /hello HTTP/1.1\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.read_response().status, 431);

  good.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(good.read_response().body, "hi");
}

// The client never sends its 5000 declared bytes, which is more than the drain limit of 1000. The
// server answers, marks the response connection: close and closes instead of waiting to drain.
TEST(ConnectionTest, LargeUnreadBodyClosesInsteadOfDraining) {
  ServerOptions options;
  options.drain_limit = 1000;
  TestServer server(basic_routes(), options);
  RawClient client(server.port());
  client.send("POST /ignore HTTP/1.1\r\nhost: x\r\ncontent-length: 5000\r\n\r\n");
  auto res = client.read_response();
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

// The 100 interim response comes only once the handler reads the body. The client sends the data
// after receiving it.
TEST(ConnectionTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer server(basic_routes());
  RawClient client(server.port());
  client.send(
      "POST /echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 100);
  client.send("data");
  EXPECT_EQ(client.read_response().body, "data");
}

TEST(ConnectionTest, HandlerExceptionGives500) {
  TestServer server([](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("bug");
    // Never reached. Its co_return makes the lambda a coroutine returning an awaitable.
    co_return Response(200);
  });
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 500);
  EXPECT_TRUE(client.closed_by_peer());
}

// A stream that sends one event, then waits until cancelled; it reports its
// destruction.
class ProbeStream final : public StreamBody {
 public:
  // The first string is returned by the first call to next. If end_after_first is set, the stream
  // ends on the following call; otherwise it waits until cancelled.
  ProbeStream(Event& destroyed, std::string first, bool end_after_first = false)
      : destroyed_(destroyed), first_(std::move(first)), end_after_first_(end_after_first) {}
  // Setting the event is how the tests observe when the connection releases the stream.
  ~ProbeStream() override { destroyed_.set(); }

  // std::exchange hands out first_ and leaves it empty, so it is sent only once. An empty first
  // string skips straight to the end or the wait. The timer at the largest time point never fires
  // on its own.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!first_.empty()) co_return std::exchange(first_, std::string());
    if (end_after_first_) co_return std::nullopt;
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
    co_return std::nullopt;
  }

 private:
  // Held by reference, so the Event must outlive the stream.
  Event& destroyed_;
  std::string first_;
  bool end_after_first_;
};

// The handler captures the Event by reference, and each /events request builds a new ProbeStream.
Handler streaming_routes(Event& destroyed, bool end_after_first = false) {
  Router router;
  router.get("/events", [&destroyed, end_after_first](Request&) -> asio::awaitable<Response> {
    Response res(200);
    res.set_header("content-type", "text/event-stream");
    res.set_stream(std::make_unique<ProbeStream>(destroyed, "data: one\n\n", end_after_first));
    co_return res;
  });
  router.get("/hello",
             [](Request&) -> asio::awaitable<Response> { co_return Response(200, "hi"); });
  return router.handler();
}

// A streamed response is chunked and has no content-length. The stream stays alive while the
// client reads. When the client closes, the server destroys the stream without waiting for the
// stream to end.
TEST(ConnectionTest, StreamIsDestroyedAsSoonAsTheClientLeaves) {
  Event destroyed;
  TestServer server(streaming_routes(destroyed));
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
  // Read the head and the first chunk, then leave.
  auto head_only = client.read_response(/*head_request=*/true);
  EXPECT_EQ(head_only.header("transfer-encoding"), "chunked");
  EXPECT_EQ(head_only.header("content-length"), std::nullopt);
  EXPECT_EQ(client.read_chunk(), "data: one\n\n");
  EXPECT_FALSE(destroyed.is_set());
  client.close();
  EXPECT_TRUE(destroyed.wait());
}

// A stream that ends completes its chunked body, so the pipelined /hello behind it is still
// answered on the same connection.
TEST(ConnectionTest, EndedStreamLeavesTheConnectionUsable) {
  Event destroyed;
  TestServer server(streaming_routes(destroyed, /*end_after_first=*/true));
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\nGET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "data: one\n\n");
  EXPECT_EQ(client.read_response().body, "hi");
  EXPECT_TRUE(destroyed.wait());
}

}  // namespace
}  // namespace kestrune::platform::http
