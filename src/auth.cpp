#include "auth.hpp"

#include <utility>

#include "platform/base64.hpp"
#include "platform/constant_time.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrune::auth {
namespace {

namespace http = platform::http;

constexpr std::string_view kTarget = "kestrune::auth";
constexpr std::string_view kScheme = "Basic ";

std::string_view trim_whitespace(std::string_view s) noexcept {
  constexpr std::string_view whitespace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

// The user and password a request needs, or none when it passes unchecked.
// The password points into the shared configuration: secrets are not copied.
struct Requirement {
  std::string_view user;
  std::string_view password;
};

std::optional<Requirement> requirement_for(const AuthConfig& config, std::string_view method,
                                           std::string_view path) noexcept {
  if (!config.pingrove_secret && !config.caudrel_secret) return std::nullopt;
  if (path == "/health") return std::nullopt;
  // Only the path and method decide: a GET to the collect path or an unknown
  // path under /api/v1/ needs reader credentials before the router may answer
  // 405 or 404, so the route table is not revealed to strangers.
  if (method == "POST" && path == "/api/v1/collect") {
    if (!config.pingrove_secret) return std::nullopt;
    return Requirement{sender_user, *config.pingrove_secret};
  }
  // The dashboard reads through the query API, so it asks for the same
  // credential: the browser's login at /ui/ then covers its API calls too.
  if (path == "/api/v1" || path.starts_with("/api/v1/") || path == "/ui" ||
      path.starts_with("/ui/")) {
    if (!config.caudrel_secret) return std::nullopt;
    return Requirement{reader_user, *config.caudrel_secret};
  }
  return std::nullopt;
}

boost::asio::awaitable<http::Response> refuse() {
  co_return unauthorized_response();
}

}  // namespace

bool validate_basic_auth(std::string_view header_value, std::string_view expected_user,
                         std::string_view expected_password) {
  // The scheme is compared case-sensitively, and nothing is logged for a
  // credential of another kind.
  if (!header_value.starts_with(kScheme)) return false;
  const auto decoded =
      platform::decode_base64(trim_whitespace(header_value.substr(kScheme.size())));
  if (!decoded) {
    KLOG_DEBUG(kTarget, "Auth failed: invalid base64 in Authorization header");
    return false;
  }
  const std::string text = platform::utf8::to_lossy(*decoded);
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    KLOG_DEBUG(kTarget, "Auth failed: missing colon in credentials");
    return false;
  }
  const std::string_view user = std::string_view(text).substr(0, colon);
  const std::string_view password = std::string_view(text).substr(colon + 1);
  // Both comparisons run whatever the first found, so the time taken does not
  // tell a wrong user from a wrong password.
  const bool user_matches = platform::constant_time_equal(user, expected_user);
  const bool password_matches = platform::constant_time_equal(password, expected_password);
  if (!(user_matches & password_matches)) {
    KLOG_DEBUG(kTarget, "Auth failed: credentials mismatch");
    return false;
  }
  return true;
}

std::optional<std::string_view> authorization_value(const http::Request& request) {
  auto value = request.header("authorization");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

http::Response unauthorized_response() {
  http::Response response(401, "Unauthorized");
  response.set_header("www-authenticate", R"(Basic realm="kestrune")");
  return response;
}

// Not a coroutine itself: the decision needs no waiting, so a request that
// passes costs no extra coroutine frame, and the log lines are written in the
// caller's task, inside its request span.
boost::asio::awaitable<http::Response> AuthService::operator()(http::Request& request) const {
  const auto required = requirement_for(*config_, request.method(), request.path());
  if (!required) return inner_(request);

  const auto value = authorization_value(request);
  if (!value || !validate_basic_auth(*value, required->user, required->password)) {
    KLOG_DEBUG(kTarget, "Auth failed: missing or invalid credentials", {"method", request.method()},
               {"path", request.path()}, {"role", required->user});
    return refuse();
  }
  KLOG_DEBUG(kTarget, "Auth succeeded", {"method", request.method()}, {"path", request.path()},
             {"role", required->user});
  return inner_(request);
}

}  // namespace kestrune::auth
