#include "handlers.hpp"

#include <string>

#include "build_info.hpp"
#include "platform/json.hpp"

namespace kestrune::handlers {
namespace {

constexpr std::string_view kJson = "application/json";

// The body never changes during a run, so it is written once.
const std::string& health_body() {
  static const std::string body = [] {
    std::string out = "{";
    platform::json::append_key(out, "status");
    platform::json::append_string(out, "ok");
    out += ',';
    platform::json::append_key(out, "version");
    platform::json::append_string(out, build_info::full_version);
    out += '}';
    return out;
  }();
  return body;
}

}  // namespace

boost::asio::awaitable<http::Response> health(http::Request&) {
  http::Response response(200, health_body());
  response.set_header("content-type", kJson);
  co_return response;
}

}  // namespace kestrune::handlers
