/*
 * Tests a JSON writer that sorts object members by raw byte order at every depth and writes
 * compactly, plus append helpers that build JSON text in a std::string piece by piece.
 * Boost.JSON's own serializer serves as the reference bytes wherever member order makes no
 * difference.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace kestrune::platform::json {
namespace {

// Doubles follow Boost's number format, so 2.5 is written as 2.5E0.
TEST(JsonSortedWriter, SortsMembersAtEveryDepthCompactly) {
  const auto value = boost::json::parse(R"({
    "zeta": [ {"b": 1, "a": {"y": null, "x": true}} , 2.5, "s" ],
    "alpha": {"é": 1, "aa": 2, "a": 3, "_": 4, "B": 5},
    "mid": -7
  })");
  // Byte order: "B" (0x42) < "_" (0x5f) < "a" < "aa" < "é" (0xc3 0xa9).
  EXPECT_EQ(serialize_sorted(value), R"({"alpha":{"B":5,"_":4,"a":3,"aa":2,"é":1},"mid":-7,)"
                                     R"("zeta":[{"a":{"x":true,"y":null},"b":1},2.5E0,"s"]})");
}

TEST(JsonSortedWriter, MatchesBoostSerializeForAlreadySortedDocuments) {
  // Same bytes as Boost's own serializer wherever order is not the question,
  // numbers and escapes included.
  const auto value = boost::json::parse(
      R"({"a":[18446744073709551615,-9223372036854775808,0,1e300,-0.5],)"
      R"("b":"tab\t nl\n quote\" back\\ ctl\u0001 del\u007f é ☃ slash/","c":{},"d":[]})");
  // The members are already sorted here, so the output must match Boost's byte for byte, including
  // escapes and the integer extremes.
  EXPECT_EQ(serialize_sorted(value), boost::json::serialize(value));

  std::string appended = "x";
  // write_sorted appends to the existing buffer rather than replacing it.
  write_sorted(appended, value);
  EXPECT_EQ(appended, "x" + boost::json::serialize(value));
}

TEST(JsonSortedWriter, NonFiniteNumbersStayValidJson) {
  // 1e400 parses to infinity; Boost 1.81 would write it back as "Infinity".
  const auto value = boost::json::parse(R"({"b":[1e400,-1e400],"a":1.5})");
  const std::string text = serialize_sorted(value);
  // Infinities are written as 1e99999 and -1e99999, which parse back to infinities, so the round
  // trip on the next line compares equal; NaN becomes null.
  EXPECT_EQ(text, R"({"a":1.5E0,"b":[1e99999,-1e99999]})");
  EXPECT_EQ(boost::json::parse(text), value);
  EXPECT_EQ(serialize_sorted(boost::json::value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonAppend, StringEscapingIsByteIdenticalToBoostForEveryByte) {
  // Each of the 256 single bytes is compared on its own, then all of them are joined with "ab"
  // between, so escapes sitting next to ordinary text are checked too.
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    std::string out;
    append_string(out, one);
    EXPECT_EQ(out, boost::json::serialize(boost::json::value(one))) << "byte " << byte;
    all += one;
    all += "ab";
  }
  std::string out;
  append_string(out, all);
  EXPECT_EQ(out, boost::json::serialize(boost::json::value(all)));
}

TEST(JsonAppend, KeysAndNumbersAppendToTheBuffer) {
  // append_key writes the quoted key and its colon; commas and braces are left to the caller, and
  // the numbers use the 64-bit extremes.
  std::string out = "{";
  append_key(out, "count");
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  out += ',';
  append_key(out, "delta");
  append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  append_key(out, "ok");
  append_bool(out, false);
  out += ',';
  append_key(out, "zero");
  append_uint(out, 0);
  out += '}';
  EXPECT_EQ(out,
            R"({"count":18446744073709551615,"delta":-9223372036854775808,"ok":false,"zero":0})");
  EXPECT_NO_THROW(boost::json::parse(out));
}

}  // namespace
}  // namespace kestrune::platform::json
