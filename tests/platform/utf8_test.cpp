#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kestrune::platform::utf8::describe;
using kestrune::platform::utf8::Error;
using kestrune::platform::utf8::find_error;
using kestrune::platform::utf8::to_lossy;

TEST(Utf8, FindsTheFirstBadSequenceWithItsLength) {
  struct Case {
    std::string bytes;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
      {"\xFF", Error{0, 1}},
      {"ab\x80", Error{2, 1}},            // stray continuation byte
      {"\xC0\xAF", Error{0, 1}},          // overlong lead
      {"\xE0\x80\x80", Error{0, 1}},      // overlong three-byte form
      {"\xED\xA0\x80", Error{0, 1}},      // surrogate
      {"\xF4\x90\x80\x80", Error{0, 1}},  // above U+10FFFF
      {"x\xE2\x82(", Error{1, 2}},        // two good bytes, then a bad one
      {"\xF0\x9F\x98"
       "a",
       Error{0, 3}},                           // three good bytes, then a bad one
      {"ok\xE2\x82", Error{2, std::nullopt}},  // cut off at the end
      {"\xF0", Error{0, std::nullopt}},
      {"\xC3\xA9\xC3", Error{2, std::nullopt}},
      // Long ASCII runs are skipped a word at a time: faults on, just past
      // and well past a word boundary, and a valid sequence straddling one.
      {std::string(8, 'a') + "\xFF", Error{8, 1}},
      {std::string(7, 'a') + "\xFF", Error{7, 1}},
      {std::string(21, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\x80", Error{32, 1}},
      {std::string(6, 'a') + "\xE2\x82\xAC" + std::string(16, 'c'), std::nullopt},
      {std::string(16, 'a') + "\xE2\x82", Error{16, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_error(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, DescribesBothKindsOfError) {
  EXPECT_EQ(describe(Error{0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(describe(Error{17, 3}), "invalid utf-8 sequence of 3 bytes from index 17");
  EXPECT_EQ(describe(Error{5, std::nullopt}), "incomplete utf-8 byte sequence from index 5");
}

// One U+FFFD per maximal subpart, valid text untouched; the repaired text is
// always valid.
TEST(Utf8, LossyRepairReplacesEachMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF\xFE"
       "b",
       "a" + fffd + fffd + "b"},             // two bad bytes, two replacements
      {"x\xE2\x82(", "x" + fffd + "("},      // a truncated sequence is one unit
      {"\xE0\x80\x80", fffd + fffd + fffd},  // overlong: every byte on its own
      {"u\xC3:p", "u" + fffd + ":p"},        // the colon after it survives
      {"ok\xF0\x9F\x98", "ok" + fffd},       // cut off at the end
  };
  for (const auto& [bytes, expected] : cases) {
    const std::string repaired = to_lossy(bytes);
    EXPECT_EQ(repaired, expected) << testing::PrintToString(bytes);
    EXPECT_FALSE(find_error(repaired)) << testing::PrintToString(bytes);
  }
}

}  // namespace
