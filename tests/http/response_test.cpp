#include "platform/http/response.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrune::platform::http {
namespace {

// Header names are compared ignoring ASCII case only: characters that differ
// in the case bit but are not letters stay different.
TEST(ResponseTest, IequalsFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"x-1", "X-1", true},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC0", "\xE0", false},
      {"a", "b", false},
      {"ab", "a", false},
      {"date", "datE ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kestrune::platform::http
