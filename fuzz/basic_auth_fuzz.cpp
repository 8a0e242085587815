// validate_basic_auth on arbitrary bytes. The input is either a whole header
// value checked against a fixed credential, or, when it holds two newlines,
// "header\nuser\npassword". Two properties: a header built the way a client
// builds it is accepted, and a header is never accepted for a credential it
// does not carry.

#include <string>

#include "auth.hpp"
#include "fuzz_support.hpp"
#include "platform/base64.hpp"
#include "platform/utf8.hpp"

namespace {

constexpr std::string_view kUser = "mcp";
constexpr std::string_view kPassword = "s3cret:with:colons";

std::string client_header(std::string_view user, std::string_view password) {
  std::string credential(user);
  credential += ':';
  credential += password;
  return "Basic " + kestrune::platform::encode_base64(credential);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrune::auth::validate_basic_auth;
  const auto input = kestrune::fuzz::as_text(data, size);
  std::string_view header = input;
  std::string_view user = kUser;
  std::string_view password = kPassword;
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  if (second != std::string_view::npos) {
    header = input.substr(0, first);
    user = input.substr(first + 1, second - first - 1);
    password = input.substr(second + 1);
  }

  const bool accepted = validate_basic_auth(header, user, password);
  namespace utf8 = kestrune::platform::utf8;
  if (accepted) {
    // Only the canonical spelling of exactly this credential passes (blanks
    // around the Base64 aside): the header decodes to user ':' password
    // (after U+FFFD replacement, so compared only when the bytes are UTF-8).
    FUZZ_CHECK(header.starts_with("Basic "));
    FUZZ_CHECK(user.find(':') == std::string_view::npos);
    const auto decoded = kestrune::platform::decode_base64(trim(header.substr(6)));
    FUZZ_CHECK(decoded.has_value());
    if (utf8::is_valid(*decoded)) {
      FUZZ_CHECK(*decoded == std::string(user) + ":" + std::string(password));
    }
  }

  // A user name without a colon and valid UTF-8 on both sides: the header a
  // client sends for them is accepted, and refused for another password.
  if (user.find(':') == std::string_view::npos && utf8::is_valid(user) &&
      utf8::is_valid(password)) {
    const std::string good = client_header(user, password);
    FUZZ_CHECK(validate_basic_auth(good, user, password));
    FUZZ_CHECK(
        validate_basic_auth(good.substr(0, 6) + " \t" + good.substr(6) + "\r\n", user, password));
    FUZZ_CHECK(
        !validate_basic_auth(client_header(user, std::string(password) + "x"), user, password));
    FUZZ_CHECK(!validate_basic_auth(good, std::string(user) + "x", password));
  }
  return 0;
}
