// The plain reading of a whole request against Beast's: what it accepts reads
// exactly as Beast reads it; everything unusual is declined and left to Beast.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/beast_reading.hpp"

namespace kestrune::platform::http::detail {
namespace {

using testing::read_plain;
using testing::read_with_beast;

constexpr std::size_t limit = 8192;

TEST(PlainRequestTest, ReadsCommonRequestsAsBeastDoes) {
  const std::string_view accepted[] = {
      // What a probe sends.
      "POST /api/v1/collect HTTP/1.1\r\nhost: 127.0.0.1:3900\r\n"
      "content-type: application/json\r\ncontent-length: 12\r\n\r\n{\"tag\":\"a\"}\n",
      // No body; names in any case; white space around and inside values.
      "GET /api/v1/latest?type=client&tag=a%20b HTTP/1.1\r\nHost:  example\t\r\n"
      "Accept: */*\r\nX-Thing: a  b\tc\r\nUser-Agent: curl/7.88.1\r\n\r\n",
      "HEAD /health HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
      "POST /x HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "PATCH /x HTTP/1.1\r\nAuthorization: Basic cGluZ3JvdmU6cHJvYmVrZXk=\r\n"
      "X-Quote: \"a:b\" (c)\r\n\r\n",
      // A second request right behind the first: only the first is read.
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
  };
  for (const std::string_view bytes : accepted) {
    SCOPED_TRACE(std::string(bytes));
    const auto plain = read_plain(bytes, limit);
    ASSERT_TRUE(plain.has_value());
    const auto beast = read_with_beast(bytes, limit);
    ASSERT_TRUE(beast.has_value());
    EXPECT_EQ(*plain, *beast);
  }
}

TEST(PlainRequestTest, DeclinesAnythingUnusual) {
  const std::string_view declined[] = {
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nContent-Length: 01\r\n\r\nx",
      "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx",
      "POST / HTTP/1.1\r\nContent-Length: 1 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nContent-Length: 1234567890123456\r\n\r\nx",
      // The body is not all here yet.
      "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
      // Nor is the head.
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET / HTTP/1.1\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost:\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: \x80\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n",
      "GET /#frag HTTP/1.1\r\n\r\n",
      "GET /\"x\" HTTP/1.1\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
  };
  for (const std::string_view bytes : declined) {
    SCOPED_TRACE(std::string(bytes));
    EXPECT_FALSE(read_plain(bytes, limit).has_value());
  }
  // A NUL in a value.
  EXPECT_FALSE(read_plain(std::string_view("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 30), limit));
}

TEST(PlainRequestTest, LeavesHeadsLongerThanTheLimitToBeast) {
  const std::string bytes = "GET / HTTP/1.1\r\nHost: " + std::string(100, 'a') + "\r\n\r\n";
  EXPECT_TRUE(read_plain(bytes, bytes.size()).has_value());
  EXPECT_FALSE(read_plain(bytes, bytes.size() - 1).has_value());
}

// A declined reading leaves the store as Beast's parser expects to find it.
TEST(PlainRequestTest, DeclinedReadingLeavesTheStoreEmpty) {
  HeadStore store;
  EXPECT_FALSE(
      read_plain_request("GET / HTTP/1.1\r\nA: b\r\nC: d\r\nE: \x80\r\n\r\n", limit, store));
  EXPECT_TRUE(store.text.empty());
  EXPECT_TRUE(store.fields.empty());
}

}  // namespace
}  // namespace kestrune::platform::http::detail
