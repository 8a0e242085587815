#include "auth.hpp"

#include <utility>

#include "platform/base64.hpp"
#include "platform/constant_time.hpp"
#include "platform/log.hpp"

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

// The length of the UTF-8 sequence at s[i] and whether it is well formed. A
// malformed one is as long as its maximal subpart (at least one byte), the
// unit that one U+FFFD replaces, so a colon after a truncated sequence is
// never swallowed by it.
std::pair<std::size_t, bool> scan_utf8(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
  }
  return {k, k == length};
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [length, valid] = scan_utf8(bytes, i);
    if (valid) {
      text.append(bytes.substr(i, length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    i += length;
  }
  return text;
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
  if (path == "/api/v1" || path.starts_with("/api/v1/")) {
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
  const std::string text = to_utf8_lossy(*decoded);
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
