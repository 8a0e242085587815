#include "platform/http/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request.hpp"

namespace kestrune::platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs decoded(std::string_view raw) {
  Pairs out;
  for (auto& p : decode_query(raw)) out.emplace_back(p.name, p.value);
  return out;
}

TEST(QueryTest, DecodesFormEncoding) {
  struct Case {
    const char* raw;
    Pairs expected;
  };
  const Case cases[] = {
      {"", {}},
      {"tag=a&type=client", {{"tag", "a"}, {"type", "client"}}},
      {"from=2024-01-01T00:00:00%2B02:00", {{"from", "2024-01-01T00:00:00+02:00"}}},
      {"from=2024-01-01T00:00:00+02:00", {{"from", "2024-01-01T00:00:00 02:00"}}},
      {"a+b=c%20d", {{"a b", "c d"}}},
      {"flag&x=&=v", {{"flag", ""}, {"x", ""}, {"", "v"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},  // repeats are kept for the caller to judge
      {"eq=a=b", {{"eq", "a=b"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},                  // malformed escapes stay as they are
      {"mix=%41%zz+", {{"mix", "A%zz "}}},                // decoded around a malformed one
      {"u=%C3%A9", {{"u", "\xC3\xA9"}}},                  // UTF-8 passes
      {"u=%FF%C3", {{"u", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // not UTF-8: U+FFFD each
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.raw), c.expected) << c.raw;
}

TEST(QueryTest, RejectionNamesTheProblem) {
  auto res = query_rejection("missing field `tag`");
  EXPECT_EQ(res.status(), 400);
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(), "Failed to deserialize query string: missing field `tag`");
}

TEST(RequestTest, TargetPartsAndHeaderLookup) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/api/v1/latest?tag=a&type=b", "/api/v1/latest", "tag=a&type=b"},
      {"/x", "/x", ""},
      {"?q=1", "/", "q=1"},
      {"http://host:80/p?q", "/p", "q"},
      {"http://host", "/", ""},
  };
  for (const auto& c : cases) {
    auto req = Request::make("GET", c.target);
    EXPECT_EQ(req.path(), c.path) << c.target;
    EXPECT_EQ(req.query(), c.query) << c.target;
  }
  auto req = Request::make(
      "GET", "/",
      {{"Authorization", "Basic first"}, {"x-other", "1"}, {"AUTHORIZATION", "Basic second"}});
  EXPECT_EQ(req.header("authorization"), "Basic first");
  EXPECT_EQ(req.header_values("Authorization"),
            (std::vector<std::string_view>{"Basic first", "Basic second"}));
  EXPECT_EQ(req.header("missing"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform::http
