#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/http_test_support.hpp"

namespace kestrune::platform::http {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::TestServer;

asio::awaitable<Response> hello(Request&) {
  co_return Response(200, "hello");
}

asio::awaitable<Response> echo_param(Request& req) {
  co_return Response(200, std::string(req.method()) + " " +
                              std::string(req.path_param("session_id").value_or("<none>")));
}

asio::awaitable<Response> created(Request&) {
  co_return Response(201, "posted");
}

Router make_router() {
  Router router;
  router.get("/hello", hello)
      .post("/hello", created)
      .post("/mcp/message/{session_id}", echo_param)
      .get("/mcp/message/{session_id}", echo_param)
      .get("/mcp/message/fixed", hello)
      .del("/only-delete", hello);
  return router;
}

TEST(RouterTest, RoutingTable) {
  TestServer server(make_router().handler());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"GET", "/hello?x=1", 200, "hello"},
      {"POST", "/hello", 201, "posted"},
      {"PUT", "/hello", 405, ""},
      {"GET", "/hello/", 404, ""},  // exact paths only
      {"GET", "/nope", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/only-delete", 405, ""},
      {"HEAD", "/only-delete", 405, ""},  // HEAD borrows only GET routes
      {"POST", "/mcp/message/abc123", 200, "POST abc123"},
      {"POST", "/mcp/message/a%20b", 200, "POST a b"},  // parameter is decoded
      {"GET", "/mcp/message/abc123?q", 200, "GET abc123"},
      {"GET", "/mcp/message/fixed", 200, "hello"},  // exact path wins
      {"POST", "/mcp/message/", 404, ""},           // the segment must not be empty
      {"POST", "/mcp/message/a/b", 404, ""},        // and is one segment
      {"DELETE", "/mcp/message/abc", 405, ""},
  };
  RawClient client(server.port());
  for (const auto& c : cases) {
    client.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nhost: x\r\n\r\n");
    auto res = client.read_response();
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.header("allow"), std::nullopt);
  }
}

TEST(RouterTest, HeadAnswersLikeGetWithoutBody) {
  TestServer server(make_router().handler());
  RawClient client(server.port());
  client.send("HEAD /hello HTTP/1.1\r\nhost: x\r\n\r\n");
  auto head = client.read_response(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5");
  // No body bytes: the next response follows the head directly.
  client.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
  auto get = client.read_response();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
}

TEST(RouterTest, FallbackAndLayersWrapEverything) {
  Router router;
  router.get("/a", hello);
  router.fallback([](Request& req) -> asio::awaitable<Response> {
    co_return Response(404, "no " + std::string(req.path()));
  });
  // A layer sees routed and unrouted requests alike.
  Layer tag = [](Handler inner) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [shared](Request& req) -> asio::awaitable<Response> {
      Response res = co_await (*shared)(req);
      res.set_header("x-layer", "1");
      co_return res;
    };
  };
  TestServer server(with_layers(router.handler(), {tag}));
  RawClient client(server.port());
  for (const char* target : {"/a", "/b"}) {
    client.send(std::string("GET ") + target + " HTTP/1.1\r\nhost: x\r\n\r\n");
    auto res = client.read_response();
    EXPECT_EQ(res.header("x-layer"), "1") << target;
  }
  client.send("GET /zzz HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "no /zzz");
}

TEST(RouterTest, RejectsMalformedPatternsAndDuplicates) {
  Router router;
  router.get("/x", hello);
  EXPECT_THROW(router.get("/x", hello), std::invalid_argument);
  EXPECT_THROW(router.get("x", hello), std::invalid_argument);
  EXPECT_THROW(router.get("/a/{id}/b", hello), std::invalid_argument);
  EXPECT_THROW(router.get("/a{id}", hello), std::invalid_argument);
  EXPECT_THROW(router.get("/a/{}", hello), std::invalid_argument);
  router.get("/m/{id}", hello);
  EXPECT_THROW(router.post("/m/{other}", hello), std::invalid_argument);
}

}  // namespace
}  // namespace kestrune::platform::http
