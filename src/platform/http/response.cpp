/*
 * Implements the Response header helpers, the plain-text constructor and the reason-phrase lookup.
 * Headers stay in a vector in the order they were added, and names are matched with iequals. So
 * header() returns the first match, and set_header removes every name that matches in any case
 * before it appends.
 */
#include "platform/http/response.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

namespace kestrune::platform::http {

namespace beast_http = boost::beast::http;

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned x = static_cast<unsigned char>(a[i]);
    const unsigned y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Otherwise only the same letter in the other case: the two differ in
    // the case bit alone, and are letters.
    if ((x ^ y) != 0x20u || (x | 0x20u) - 'a' >= 26u) return false;
  }
  return true;
}

Response Response::text(int status, std::string body) {
  Response res(status, std::move(body));
  res.set_header("content-type", "text/plain; charset=utf-8");
  return res;
}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const auto& h : headers_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response& Response::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  return add_header(name, value);
}

Response& Response::add_header(std::string_view name, std::string_view value) {
  // Answers carry a few headers: one allocation for them, not one per growth.
  if (headers_.capacity() == 0) headers_.reserve(4);
  headers_.push_back({std::string(name), std::string(value)});
  return *this;
}

Response& Response::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](const ResponseHeader& h) { return iequals(h.name, name); });
  return *this;
}

std::string_view reason_phrase(int status) noexcept {
  // Codes outside 100..999 are rejected before Beast's lookup, and any code Beast reports as
  // unknown gives the empty view.
  if (status < 100 || status > 999) return {};
  auto code = beast_http::int_to_status(static_cast<unsigned>(status));
  if (code == beast_http::status::unknown) return {};
  auto text = beast_http::obsolete_reason(code);
  return std::string_view(text.data(), text.size());
}

}  // namespace kestrune::platform::http
