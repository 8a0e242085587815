#pragma once

// Basic authentication. Two roles share the HTTP API: the probe senders (user
// "pingrove") may post statistics, the readers (user "caudrel") may query. A
// role whose secret is absent is not checked, and with neither secret set the
// API is open. The MCP listener checks its own user with the same
// validate_basic_auth. Passwords and Authorization values are never logged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"

namespace kestrune::auth {

inline constexpr std::string_view sender_user = "pingrove";
inline constexpr std::string_view reader_user = "caudrel";
inline constexpr std::string_view mcp_user = "mcp";

// The three passwords. Absent switches off the check it guards; present but
// empty is a real, empty password.
struct AuthConfig {
  std::optional<std::string> pingrove_secret;
  std::optional<std::string> caudrel_secret;
  std::optional<std::string> mcp_secret;
};

// Whether `header_value`, the text of an Authorization header, is a Basic
// credential ("Basic " exactly, then canonical Base64 of "user:password",
// whitespace around it ignored) for exactly this user and password. The
// password may hold colons; invalid UTF-8 in the decoded text becomes U+FFFD
// before the split. Both values are compared in constant time for equal
// lengths, and both comparisons always run. Its only other effect is a DEBUG
// line saying why a well-formed "Basic " credential failed.
bool validate_basic_auth(std::string_view header_value, std::string_view expected_user,
                         std::string_view expected_password);

// The first Authorization header of `request`, when it holds only tab and
// visible ASCII (0x20 to 0x7E); nullopt otherwise, which callers treat as no
// credential at all. Later Authorization headers are never looked at.
std::optional<std::string_view> authorization_value(const platform::http::Request& request);

// The refusal: 401, `www-authenticate: Basic realm="kestrune"`, the body
// "Unauthorized" and no content type.
platform::http::Response unauthorized_response();

// The HTTP API's gate around `inner`: passes a request on untouched or answers
// 401 without calling `inner`. Reads only immutable shared data.
class AuthService {
 public:
  AuthService(std::shared_ptr<const AuthConfig> config, platform::http::Handler inner)
      : config_(std::move(config)), inner_(std::move(inner)) {}

  boost::asio::awaitable<platform::http::Response> operator()(
      platform::http::Request& request) const;

 private:
  std::shared_ptr<const AuthConfig> config_;
  platform::http::Handler inner_;
};

// The layer; every service it makes shares the one configuration.
class AuthLayer {
 public:
  explicit AuthLayer(AuthConfig config)
      : config_(std::make_shared<const AuthConfig>(std::move(config))) {}

  platform::http::Handler operator()(platform::http::Handler inner) const {
    return AuthService(config_, std::move(inner));
  }

 private:
  std::shared_ptr<const AuthConfig> config_;
};

}  // namespace kestrune::auth
