#pragma once

// Query strings decoded as form data (application/x-www-form-urlencoded).

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.hpp"

namespace kestrune::platform::http {

struct QueryParam {
  std::string name;
  std::string value;
};

// Splits at '&', then at the first '='; '+' stands for a space and percent
// escapes are decoded. Empty pieces are skipped; a piece without '=' has an
// empty value. Lenient like browsers: a '%' not followed by two hex digits is
// kept as it is, and bytes that are not UTF-8 become U+FFFD, so every name and
// value is valid UTF-8 text.
std::vector<QueryParam> decode_query(std::string_view raw);

// The answer to a query string a handler cannot use: 400, text/plain, "Failed
// to deserialize query string: " and the description.
Response query_rejection(std::string_view description);

}  // namespace kestrune::platform::http
