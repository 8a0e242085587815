#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrune::platform::decode_base64;
using kestrune::platform::encode_base64;

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode_base64(bytes), text);
    EXPECT_EQ(decode_base64(text), std::string(bytes)) << text;
  }
}

TEST(Base64, EveryByteValueAndAlphabetCharacterRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Three shifted copies put every byte at each position of a 3-byte group.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string bytes = all.substr(shift);
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << shift;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto decoded = decode_base64(alphabet);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(encode_base64(*decoded), alphabet);
  EXPECT_EQ(decode_base64("+/+/"), std::string("\xfb\xff\xbf"));
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Zm9vYg",    // padding missing after a full group
      "Zg===",     // one "=" too many
      "Zm8==",     // one "=" too many
      "Zm9v====",  // a whole group of padding
      "Zm9v=",     // padding after a full group
      "Z===",      // a single character cannot make a byte
      "====",      //
      "Zg==Zg==",  // padding in the middle
      "Zm=v",      // "=" inside a group
      "Zh==",      // unused bits set: 'h' leaves 0001
      "Zm9=",      // unused bits set: '9' leaves 01
      "Zm-_",      // URL-safe alphabet
      "Zm9 v",     // whitespace inside
      " Zm9v",     // whitespace around
      "Zm9v\n",    //
      "Zm9\x80",   // beyond ASCII
      "Zm9.",      // punctuation
  };
  for (const char* text : refused) {
    EXPECT_FALSE(decode_base64(text)) << '"' << text << '"';
  }
  // A NUL is a byte like any other: not in the alphabet.
  EXPECT_FALSE(decode_base64(std::string_view("Zm9\0", 4)));
}

}  // namespace
