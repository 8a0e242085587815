/*
 * Builds the ops listener's router, where each GET route answers from the shared, read-only
 * OpsState that its lambda captures by shared_ptr. The liveness route ignores the state. The
 * readiness route reads the Readiness flag. The metrics route may first check the reader's Basic
 * credential, then writes the exposition of a fresh snapshot of the sources. ops_routes builds a
 * router only to read its route patterns.
 */
#include "ops/server.hpp"

#include <string_view>
#include <utility>

#include "auth.hpp"
#include "ops/metrics_text.hpp"
#include "platform/ready.hpp"

namespace kestrune::ops {

namespace {

namespace http = platform::http;

constexpr std::string_view kHealthyPath = "/-/healthy";
constexpr std::string_view kReadyPath = "/-/ready";
constexpr std::string_view kMetricsPath = "/metrics";

boost::asio::awaitable<http::Response> healthy(http::Request&) {
  return platform::ready(http::Response::text(200, "OK\n"));
}

}  // namespace

std::vector<std::string> ops_routes() {
  // A default OpsState has no readiness and no secret; it is fine here because the handlers are
  // never called, only the registered patterns are read.
  return build_ops_router(std::make_shared<const OpsState>()).patterns();
}

http::Router build_ops_router(std::shared_ptr<const OpsState> state) {
  http::Router router;
  router.get(kHealthyPath, healthy);
  router.get(kReadyPath, [state](http::Request&) {
    // A null readiness pointer counts as not ready, so the route answers 503 rather than
    // dereferencing it.
    if (state->readiness && state->readiness->ready()) {
      return platform::ready(http::Response::text(200, "Ready\n"));
    }
    return platform::ready(http::Response::text(503, "Not ready\n"));
  });
  router.get(kMetricsPath, [state](http::Request& request) {
    // With no reader secret configured, the metrics are served without any credential check.
    if (const auto& secret = state->reader_secret) {
      const auto value = auth::authorization_value(request);
      // A request with no authorization value and one with a wrong credential both get the same
      // unauthorized response.
      if (!value || !auth::validate_basic_auth(*value, auth::reader_user, *secret)) {
        return platform::ready(auth::unauthorized_response());
      }
    }
    http::Response response(200, write_exposition(take_snapshot(state->sources)));
    response.set_header("content-type", exposition_content_type);
    return platform::ready(std::move(response));
  });
  return router;
}

}  // namespace kestrune::ops
