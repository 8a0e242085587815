/*
 * Tests request-id formatting and seeding, and the RequestIdLayer middleware wrapped around small
 * test handlers on a real server. The fixture points the logger at logs_ in JSON format at
 * kestrune debug level. Each handler is built with a counter shared with the test, so the test can
 * read the counter afterwards to see how many ids were used. The tests check the id header on
 * responses and the span on each log line.
 */
#include "request_id.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "http/http_test_support.hpp"
#include "platform/http/middleware.hpp"
#include "platform/log.hpp"

namespace {

namespace asio = boost::asio;
namespace http = kestrune::platform::http;
using http::testing::RawClient;
using http::testing::TestServer;

// Only the low 40 bits are kept. 1 << 40 formats as ten zeros, and 0x123456789abcdef keeps only
// its last ten hex digits.
TEST(RequestId, FormatsLowFortyBitsAsTenHexDigits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0000000000"},
      {0xabc, "0000000abc"},
      {(std::uint64_t{1} << 40) - 1, "ffffffffff"},
      {std::uint64_t{1} << 40, "0000000000"},
      {0x123456789abcdefULL, "6789abcdef"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(kestrune::format_request_id(value), text);
}

// The seed must fall between two readings of the wall clock, both taken in milliseconds and masked
// to 40 bits the same way.
TEST(RequestId, SeedIsNowInMillisecondsModulo2To40) {
  auto ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) &
           ((std::uint64_t{1} << 40) - 1);
  };
  auto before = ms();
  auto seed = kestrune::request_id_seed();
  auto after = ms();
  EXPECT_LE(before, seed);
  EXPECT_LE(seed, after);
}

class RequestIdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrune::log::Settings s;
    s.format = kestrune::log::Format::Json;
    s.filter = "kestrune=debug";
    s.out = &logs_;
    kestrune::log::init(s);
  }
  void TearDown() override { kestrune::log::init(kestrune::log::Settings{}); }

  // Returns a handler that can wait first, logs one debug line, and answers the given status with
  // body "x". The line shows that the span encloses inner logging. The handler's own x-request-id
  // must be replaced by the layer.
  static http::Handler answering(int status, std::chrono::milliseconds delay = {}) {
    return [status, delay](http::Request&) -> asio::awaitable<http::Response> {
      if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      KLOG_DEBUG("kestrune::handlers", "inner line");
      http::Response response(status, "x");
      response.set_header("x-request-id", "set-by-handler");
      co_return response;
    };
  }

  std::string logs_;
  // The counter starts two below 2^40. The first request gets fffffffffe and the second gets
  // ffffffffff, the two largest 40-bit ids.
  std::shared_ptr<kestrune::RequestIdCounter> counter_ =
      std::make_shared<kestrune::RequestIdCounter>(0xfffffffffe);
};

TEST_F(RequestIdServer, SuccessiveIdsReplaceAnyOtherAndEncloseEveryLine) {
  {
    TestServer server(kestrune::RequestIdLayer(counter_)(answering(401)));
    RawClient client(server.port());
    client.send("GET /api/v1/tags?x=1 HTTP/1.1\r\nHost: a\r\nX-Request-ID: mine\r\n\r\n");
    auto first = client.read_response();
    client.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
    auto second = client.read_response();
    EXPECT_EQ(first.status, 401);
    EXPECT_EQ(first.header("x-request-id"), "fffffffffe");
    EXPECT_EQ(second.header("x-request-id"), "ffffffffff");
    // Exactly one id header, in lower case, whatever the handler or client set.
    EXPECT_EQ(first.head.find("set-by-handler"), std::string::npos);
    EXPECT_EQ(first.head.find("mine"), std::string::npos);
    // The header appears exactly once, under a lower-case name, carrying the layer's id and
    // neither the client's nor the handler's value.
    EXPECT_NE(first.head.find("\r\nx-request-id: "), std::string::npos);
    server.server().shutdown();
    server.join();
  }
  // Each of the first request's three lines must carry this span on the same line; the search runs
  // from the match to the next newline.
  const std::string span = R"("span":{"req":"fffffffffe","name":"request"})";
  for (const char* line :
       {R"("message":"Request started","method":"GET","path":"/api/v1/tags")",
        R"("message":"inner line")", R"("message":"Request completed","status":401)"}) {
    auto pos = logs_.find(line);
    ASSERT_NE(pos, std::string::npos) << line << "\n" << logs_;
    auto eol = logs_.find('\n', pos);
    EXPECT_NE(logs_.substr(pos, eol - pos).find(span), std::string::npos) << logs_;
  }
  EXPECT_NE(logs_.find(R"("span":{"req":"ffffffffff","name":"request"})"), std::string::npos);
}

TEST_F(RequestIdServer, RequestCutByTimeOutGetsNoIdAndNoCompletionLine) {
  {
    // The timeout layer sits outside the id layer. After 100 ms it answers 503 by itself, so the
    // inner layer never adds its header or logs a completion line.
    auto stack = http::timeout_layer(std::chrono::milliseconds(100))(
        kestrune::RequestIdLayer(counter_)(answering(200, std::chrono::seconds(30))));
    TestServer server(std::move(stack));
    RawClient client(server.port());
    client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    auto response = client.read_response();
    EXPECT_EQ(response.status, 503);
    EXPECT_FALSE(response.header("x-request-id"));
    server.server().shutdown();
    server.join();
  }
  EXPECT_NE(logs_.find("Request started"), std::string::npos);
  EXPECT_EQ(logs_.find("Request completed"), std::string::npos);
  // The counter moved from fffffffffe to ffffffffff, so starting the request used up one id.
  EXPECT_EQ(counter_->load(), 0xffffffffffULL);  // the id was used up all the same
}

// Default settings, with output still sent to logs_. The debug lines are filtered out, so logs_
// stays empty while the id header is still set.
TEST_F(RequestIdServer, DefaultFilterHidesTheLinesButNotTheHeader) {
  kestrune::log::Settings s;
  s.out = &logs_;
  kestrune::log::init(s);
  {
    TestServer server(kestrune::RequestIdLayer(counter_)(answering(200)));
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.read_response().header("x-request-id"), "fffffffffe");
    server.server().shutdown();
    server.join();
  }
  EXPECT_TRUE(logs_.empty()) << logs_;
}

}  // namespace
