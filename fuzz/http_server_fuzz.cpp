// The HTTP API's request path: raw bytes on a fresh loopback connection to the
// real server, behind the same layers the service puts around its routes
// (time-out, request id, authentication, tracing, body limit), with routes that
// read a body, decode a query string and take a path parameter. The answer is
// whatever the server sends before it closes the connection.

#include <chrono>
#include <memory>
#include <string>

#include "auth.hpp"
#include "fuzz_support.hpp"
#include "handlers.hpp"
#include "loopback_server.hpp"
#include "models/payload.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/query.hpp"
#include "platform/http/router.hpp"
#include "request_id.hpp"

namespace {

namespace asio = boost::asio;
namespace http = kestrune::platform::http;

// The collect route without storage: 202 for a payload that parses, 400 with
// the parser's message otherwise.
asio::awaitable<http::Response> collect(http::Request& request) {
  auto body = co_await http::read_body(request);
  if (!body) co_return body.error_response();
  auto parsed = kestrune::parse_pingrove_payload(*body);
  if (!parsed) co_return http::Response::text(400, parsed.error());
  co_return http::Response(202);
}

// A query route: refuses a `limit` that is not a number, like the real ones.
asio::awaitable<http::Response> query(http::Request& request) {
  std::size_t count = 0;
  for (const auto& param : http::decode_query(request.query())) {
    if (param.name == "limit" && param.value.find_first_not_of("0123456789") != std::string::npos)
      co_return http::query_rejection("limit: invalid digit found in string");
    ++count;
  }
  co_return http::Response::text(200, std::to_string(count));
}

asio::awaitable<http::Response> tag(http::Request& request) {
  co_return http::Response::text(200, std::to_string(request.path_param().size()));
}

http::Handler build_stack() {
  http::Router router;
  router.get("/health", kestrune::handlers::health);
  router.post("/api/v1/collect", collect);
  router.get("/api/v1/query", query);
  router.get("/api/v1/tags/{tag}", tag);
  http::Handler handler = router.handler();
  handler = http::body_limit_layer(1024)(std::move(handler));
  handler = http::trace_layer()(std::move(handler));
  // pingrove:probekey and caudrel:viewerkey
  handler = kestrune::auth::AuthLayer({"probekey", "viewerkey", std::nullopt})(std::move(handler));
  handler =
      kestrune::RequestIdLayer(std::make_shared<kestrune::RequestIdCounter>(0))(std::move(handler));
  return http::timeout_layer(std::chrono::seconds(10))(std::move(handler));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server =
      new kestrune::fuzz::LoopbackServer(build_stack(), kestrune::log::Format::Json);
  const std::string reply = server->exchange(kestrune::fuzz::as_text(data, size));
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1."));
  return 0;
}
