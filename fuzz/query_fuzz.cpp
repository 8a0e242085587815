// decode_query on arbitrary bytes: every name and value it hands out is valid
// UTF-8, and ASCII text with nothing to decode splits exactly as written. Also
// the lossy UTF-8 conversion the JSON log lines use on request bytes.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/http/query.hpp"
#include "platform/utf8.hpp"

namespace {

namespace http = kestrune::platform::http;

// The pieces of text that holds no '%', no '+' and no byte above 0x7F.
std::vector<http::QueryParam> plain_split(std::string_view raw) {
  std::vector<http::QueryParam> params;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view piece = raw.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      params.push_back({std::string(piece.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : std::string(piece.substr(eq + 1))});
    }
    start = end + 1;
  }
  return params;
}

bool is_plain(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c == '%' || c == '+' || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = kestrune::fuzz::as_text(data, size);
  const auto params = http::decode_query(raw);
  for (const auto& param : params) {
    FUZZ_CHECK(kestrune::platform::utf8::is_valid(param.name));
    FUZZ_CHECK(kestrune::platform::utf8::is_valid(param.value));
  }
  // The lossy conversion the logs use: always UTF-8, and the identity on UTF-8.
  const std::string lossy = kestrune::platform::utf8::to_lossy(raw);
  FUZZ_CHECK(kestrune::platform::utf8::is_valid(lossy));
  FUZZ_CHECK(!kestrune::platform::utf8::is_valid(raw) || lossy == raw);
  if (is_plain(raw)) {
    const auto expected = plain_split(raw);
    FUZZ_CHECK(params.size() == expected.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      FUZZ_CHECK(params[i].name == expected[i].name);
      FUZZ_CHECK(params[i].value == expected[i].value);
    }
  }
  return 0;
}
