#include "platform/http/middleware.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "http/http_test_support.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/test_loop.hpp"

namespace kestrune::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Event;
using testing::Gate;
using testing::RawClient;
using testing::TestServer;

asio::awaitable<Response> echo_body(Request& req) {
  auto body = co_await read_body(req);
  if (!body) co_return body.error_response();
  co_return Response(200, std::string(*body));
}

// Sets the event when destroyed before it was disarmed: the coroutine holding
// it was cancelled.
struct CancelProbe {
  Event& event;
  bool finished = false;
  ~CancelProbe() {
    if (!finished) event.set();
  }
};

class TimeoutTest : public ::testing::Test {
 protected:
  Handler routes() {
    Router router;
    router.get("/slow", [this](Request&) -> asio::awaitable<Response> {
      CancelProbe probe{cancelled};
      entered.set();
      co_await gate.wait();
      probe.finished = true;
      co_return Response(200, "late");
    });
    router.get("/fast",
               [](Request&) -> asio::awaitable<Response> { co_return Response(200, "ok"); });
    router.post("/echo", echo_body);
    return router.handler();
  }

  Gate gate;
  Event entered;
  Event cancelled;
};

TEST_F(TimeoutTest, ExpiryAnswers503AndCancelsTheInnerWork) {
  TestServer server(with_layers(routes(), {timeout_layer(100ms)}));
  RawClient client(server.port());
  client.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  auto res = client.read_response();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "");
  ASSERT_EQ(res.headers.size(), 2u) << res.head;
  EXPECT_EQ(res.headers[0].first, "content-length");
  EXPECT_EQ(res.headers[1].first, "date");
  EXPECT_TRUE(cancelled.wait());
  // No body was pending: the connection goes on.
  client.send("GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "ok");
}

TEST_F(TimeoutTest, RequestMadeInCodeIsLimitedToo) {
  // No connection, so no connection clock: the layer runs the inner chain as
  // a task of its own and cancels it.
  auto handler = with_layers(routes(), {timeout_layer(50ms)});
  platform::testing::Loop loop;
  auto task = loop.start([](Handler handler) -> asio::awaitable<int> {
    auto req = Request::make("GET", "/slow");
    co_return (co_await handler(req)).status();
  }(std::move(handler)));
  loop.context().run_for(2s);
  EXPECT_EQ(loop.value(task), 503);
  EXPECT_TRUE(cancelled.wait());
}

TEST_F(TimeoutTest, FastRequestIsNotAffected) {
  TestServer server(with_layers(routes(), {timeout_layer(5s)}));
  RawClient client(server.port());
  client.send("GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "ok");
}

TEST_F(TimeoutTest, EachRequestOfAConnectionGetsTheWholeLimit) {
  // The connection's clock stays set after a quick request; when it fires for
  // that request's deadline while a later request runs, it waits for the later
  // one's deadline instead of cutting it short.
  TestServer server(with_layers(routes(), {timeout_layer(300ms)}));
  RawClient client(server.port());
  client.send("GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "ok");
  std::this_thread::sleep_for(200ms);
  const auto sent = std::chrono::steady_clock::now();
  client.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 290ms);
  EXPECT_TRUE(cancelled.wait());
}

TEST_F(TimeoutTest, TrickledBodyIsCutAndTheConnectionClosed) {
  TestServer server(with_layers(routes(), {timeout_layer(200ms)}));
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nonly ten b");
  auto res = client.read_response();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

class BodyLimitTest : public ::testing::Test {
 protected:
  Handler routes() {
    Router router;
    router.post("/echo", echo_body);
    return with_layers(router.handler(), {body_limit_layer(1024)});
  }
  static std::string post(std::string_view body) {
    return "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }
  static void expect_413(const testing::RawResponse& res) {
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
  }
};

TEST_F(BodyLimitTest, LimitIsInclusive) {
  TestServer server(routes());
  RawClient client(server.port());
  client.send(post(std::string(1024, 'a')));
  auto ok = client.read_response();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 1024u);
  client.send(post(std::string(1025, 'a')));
  expect_413(client.read_response());
  // The refused body was small enough to drain: the connection goes on.
  client.send(post("after"));
  EXPECT_EQ(client.read_response().body, "after");
}

TEST_F(BodyLimitTest, HugeContentLengthIsRefusedWithoutReadingIt) {
  TestServer server(routes());
  RawClient client(server.port());
  // Only the head is sent: the answer must not wait for the body.
  client.send("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000000000\r\n\r\n");
  auto res = client.read_response();
  expect_413(res);
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(BodyLimitTest, ChunkedBodyIsCutAtTheLimit) {
  TestServer server(routes());
  RawClient client(server.port());
  // 600 + 600 bytes in two chunks; the second chunk never ends.
  client.send("POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n258\r\n" +
              std::string(600, 'a') + "\r\n258\r\n" + std::string(600, 'b') + "\r\n4000\r\n");
  expect_413(client.read_response());
  EXPECT_TRUE(client.closed_by_peer());
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Settings settings;
    settings.format = log::Format::Json;
    settings.filter = "debug";
    settings.out = &captured;
    log::init(settings);
  }
  void TearDown() override { log::init(log::Settings{}); }

  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::size_t pos = 0;
    while (pos < captured.size()) {
      auto end = captured.find('\n', pos);
      std::string line = captured.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) found.push_back(line);
      pos = end + 1;
    }
    return found;
  }

  std::string captured;
};

TEST_F(TraceTest, SpanEventsAndFailureClassification) {
  Gate never;
  Router router;
  router.get("/ok", [](Request&) -> asio::awaitable<Response> {
    // After a suspension the handler may resume on another thread; its lines
    // still belong to the request's span.
    asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
    KLOG_DEBUG("kestrune::handlers", "inside handler");
    co_return Response(200);
  });
  router.get("/fail", [](Request&) -> asio::awaitable<Response> { co_return Response(503); });
  router.get("/slow", [&never](Request&) -> asio::awaitable<Response> {
    co_await never.wait();
    co_return Response(200);
  });
  TestServer server(with_layers(router.handler(), {trace_layer(), timeout_layer(100ms)}));
  {
    RawClient client(server.port());
    for (const char* target : {"/ok?x=1", "/fail", "/slow"}) {
      client.send(std::string("GET ") + target + " HTTP/1.1\r\nhost: x\r\n\r\n");
      client.read_response();
    }
  }
  server.server().abort();
  server.join();

  const std::string ok_span =
      R"("span":{"method":"GET","uri":"/ok?x=1","version":"HTTP/1.1","name":"request"})";
  auto started = lines_with("started processing request");
  ASSERT_EQ(started.size(), 3u) << captured;
  EXPECT_NE(started[0].find(ok_span), std::string::npos) << started[0];
  EXPECT_NE(started[0].find(R"("level":"DEBUG")"), std::string::npos);
  EXPECT_NE(started[0].find(R"("target":"kestrune::http")"), std::string::npos);

  auto inside = lines_with("inside handler");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_NE(inside[0].find(ok_span), std::string::npos) << inside[0];

  // The cut-off request logs its start and nothing more.
  auto finished = lines_with("finished processing request");
  ASSERT_EQ(finished.size(), 2u) << captured;
  EXPECT_TRUE(std::regex_search(finished[0], std::regex(R"("latency":"\d+ ms","status":200)")))
      << finished[0];
  EXPECT_NE(finished[0].find(ok_span), std::string::npos);
  EXPECT_NE(finished[1].find(R"("status":503)"), std::string::npos);

  auto failed = lines_with("response failed");
  ASSERT_EQ(failed.size(), 1u) << captured;
  EXPECT_NE(failed[0].find(R"("level":"ERROR")"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      failed[0],
      std::regex(R"("classification":"Status code: 503 Service Unavailable","latency":"\d+ ms")")))
      << failed[0];
  EXPECT_NE(failed[0].find(R"("uri":"/fail")"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::platform::http
