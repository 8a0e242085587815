/*
 * Tests a strict JSON decoder driven by schemas. Schema::of binds a struct type to a list of
 * member descriptors (field, section for a nested struct, custom for a converter function), and
 * decode<T> parses text against that schema. It returns either the filled struct or an error()
 * string that ends with the line and column of the offending token. The parameterised suites pin
 * exact error messages and positions. The plain tests cover null and missing members, the
 * duplicate-key policy, required members and custom conversions.
 */
#include "platform/json_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace kestrune::platform::json {
namespace {

// Every member is optional, so a missing or null key leaves it empty; the integer types set the
// accepted ranges (u16 rejects 70000, usize rejects -1).
struct Limits {
  std::optional<std::uint16_t> port;
  // The schema gives count the type name "usize" explicitly, and that name is what its messages
  // show; port and timeout, declared without a name, appear as u16 and u64.
  std::optional<std::size_t> count;
  std::optional<std::uint64_t> timeout;
};

// Top-level struct; limits is a nested object decoded through limits_schema by way of section.
struct Settings {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<Limits> limits;
};

// Built once on first call and returned by reference, so settings_schema can nest it; the listing
// order port, count, timeout is the order named in "expected one of" messages.
const Schema& limits_schema() {
  static const Schema schema = Schema::of<Limits>(
      "Limits", {field<&Limits::port>("port"), field<&Limits::count>("count", "usize"),
                 field<&Limits::timeout>("timeout")});
  return schema;
}

// Its static initialiser calls limits_schema, which builds that schema first if it does not exist
// yet.
const Schema& settings_schema() {
  static const Schema schema = Schema::of<Settings>(
      "Settings", {field<&Settings::name>("name"), field<&Settings::enabled>("enabled"),
                   section<&Settings::limits>("limits", limits_schema())});
  return schema;
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// Used by gtest when printing a parameter in failure output, so only the input text is shown, not
// the expected message.
void PrintTo(const ErrorCase& error_case, std::ostream* os) {
  *os << error_case.text;
}

class StrictDecoderErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(StrictDecoderErrors, ReportsMessageAndPositionOfTheOffendingToken) {
  const auto result = decode<Settings>(GetParam().text, settings_schema());
  // ASSERT stops the case on an unexpected success, before error() would be read from a result
  // that holds a value.
  ASSERT_FALSE(result) << GetParam().text;
  EXPECT_EQ(result.error(), GetParam().message);
}

// Columns count from 1 and lines from 1; for {"name": "a", "name": "b"} the second key's closing
// quote is the 20th character, hence column 20. Numbers written with an exponent, or outside the
// 64-bit integer ranges, are reported as floating point in normalised form (1e3 as 1000.0). The
// last case shows that decoding stops at the first error in text order: the unknown key inside
// limits is reported before the bad name.
INSTANTIATE_TEST_SUITE_P(
    FieldRules, StrictDecoderErrors,
    testing::Values(
        // Positions point at the last byte of the token: a key's closing quote...
        ErrorCase{"{\n  \"limits\": {\n    \"port\": 80,\n    \"host\": \"x\"\n  }\n}",
                  "unknown field `host`, expected one of `port`, `count`, `timeout` at line 4 "
                  "column 10"},
        ErrorCase{R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
        ErrorCase{R"({"name": null, "name": "b"})", "duplicate field `name` at line 1 column 21"},
        // ...a value's last character...
        ErrorCase{R"({"limits": {"port": "80"}})",
                  R"(invalid type: string "80", expected u16 at line 1 column 24)"},
        ErrorCase{R"({"limits": {"port": 70000}})",
                  "invalid value: integer `70000`, expected u16 at line 1 column 25"},
        ErrorCase{R"({"limits": {"count": -1}})",
                  "invalid value: integer `-1`, expected usize at line 1 column 23"},
        ErrorCase{R"({"limits": {"timeout": true}})",
                  "invalid type: boolean `true`, expected u64 at line 1 column 27"},
        ErrorCase{R"({"limits": {"count": 1.5}})",
                  "invalid type: floating point `1.5`, expected usize at line 1 column 24"},
        ErrorCase{R"({"limits": {"timeout": 1e3}})",
                  "invalid type: floating point `1000.0`, expected u64 at line 1 column 26"},
        ErrorCase{R"({"limits": {"timeout": 18446744073709551616}})",
                  "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
                  "column 43"},
        ErrorCase{R"({"limits": {"port": -0}})",
                  "invalid type: floating point `-0.0`, expected u16 at line 1 column 22"},
        ErrorCase{R"({"limits": {"timeout": -9223372036854775809}})",
                  "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 "
                  "column 43"},
        ErrorCase{R"({"limits": {"timeout": 0.1e-6}})",
                  "invalid type: floating point `1e-7`, expected u64 at line 1 column 29"},
        ErrorCase{R"({"enabled": "x\"y"})",
                  R"(invalid type: string "x\"y", expected a boolean at line 1 column 18)"},
        ErrorCase{R"({"name": 5})",
                  "invalid type: integer `5`, expected a string at line 1 column 10"},
        // ...or the bracket that opens a value of the wrong kind.
        ErrorCase{R"({"limits": {"port": {}}})",
                  "invalid type: map, expected u16 at line 1 column 21"},
        ErrorCase{R"({"name": []})",
                  "invalid type: sequence, expected a string at line 1 column 10"},
        ErrorCase{R"({"limits": 5})",
                  "invalid type: integer `5`, expected struct Limits at line 1 column 12"},
        ErrorCase{R"({"limits": [1]})",
                  "invalid type: sequence, expected struct Limits at line 1 column 12"},
        ErrorCase{"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        ErrorCase{R"({"limits": {"x": 1}, "name": 1})",
                  "unknown field `x`, expected one of `port`, `count`, `timeout` at line 1 column "
                  "15"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, StrictDecoderErrors,
    testing::Values(ErrorCase{"{} x", "trailing characters at line 1 column 4"},
                    ErrorCase{"{}\n\n  {}", "trailing characters at line 3 column 3"},
                    ErrorCase{R"({"name": "a")", "EOF while parsing an object at line 1 column 12"},
                    ErrorCase{R"({"name": )", "EOF while parsing a value at line 1 column 9"},
                    ErrorCase{R"({"name": "a)", "EOF while parsing a string at line 1 column 11"},
                    ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
                    ErrorCase{R"({"name" "a"})", "expected `:` at line 1 column 9"},
                    ErrorCase{R"({"name": "a",})", "trailing comma at line 1 column 14"},
                    ErrorCase{R"({"name": "a" "enabled": true})",
                              "expected `,` or `}` at line 1 column 14"},
                    ErrorCase{R"({"enabled": tru})", "expected ident at line 1 column 16"},
                    ErrorCase{R"({"limits": {"port": -}})", "invalid number at line 1 column 22"},
                    ErrorCase{R"({"name": })", "expected value at line 1 column 10"},
                    ErrorCase{R"({1: 2})", "key must be a string at line 1 column 2"},
                    ErrorCase{"{\"name\": \"a\nb\"}",
                              "control character (\\u0000-\\u001F) found while parsing a string at "
                              "line 2 column 0"}));

TEST(StrictDecoder, FillsPresentMembersAndLeavesNullOrMissingOnesAbsent) {
  const auto result = decode<Settings>(
      R"( { "na\u006de": "k\u00e9y", "enabled": null,
            "limits": {"port": 65535, "count": 0, "timeout": 18446744073709551615} } )",
      settings_schema());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->name, "k\xc3\xa9y");
  EXPECT_FALSE(result->enabled.has_value());
  ASSERT_TRUE(result->limits.has_value());
  // The boundary values 65535, 0 and UINT64_MAX are each accepted as in range.
  EXPECT_EQ(result->limits->port, 65535);
  EXPECT_EQ(result->limits->count, 0u);
  EXPECT_EQ(result->limits->timeout, UINT64_MAX);

  // A null section counts as absent, just like a missing key.
  const auto empty = decode<Settings>("{\"limits\": null}", settings_schema());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->name || empty->enabled || empty->limits);
}

// Under LastWins a later duplicate replaces the earlier value as a whole rather than merging into
// it, and the policy also applies inside nested sections (count ends up 3).
TEST(StrictDecoder, LastWinsPolicyLetsTheLaterDuplicateCountWhole) {
  const DecodeOptions last_wins{DuplicatePolicy::LastWins};
  const auto result = decode<Settings>(
      R"({"name": "a", "limits": {"port": 1}, "name": "b", "limits": {"count": 2, "count": 3}})",
      settings_schema(), last_wins);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->name, "b");
  ASSERT_TRUE(result->limits.has_value());
  EXPECT_FALSE(result->limits->port.has_value());  // the second object replaced the first
  EXPECT_EQ(result->limits->count, 3u);

  // A later null clears a value set earlier in the same object.
  const auto cleared =
      decode<Settings>(R"({"name": "a", "name": null})", settings_schema(), last_wins);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->name.has_value());
}

// total is not optional, so it is required: missing, it fails at the closing brace (column 12),
// and null is rejected as a wrong type.
struct Sample {
  std::uint64_t total = 0;
  std::optional<std::uint32_t> small;
};

enum class Colour { Red, Blue };
struct Paint {
  std::optional<Colour> colour;
};

// Custom converter: non-strings give InvalidType and unknown names give InvalidValue, which the
// decoder turns into "invalid type" or "invalid value" messages naming the description passed to
// custom. out is written only on Ok.
Conversion convert_colour(const Value& value, Colour& out) {
  if (value.kind != Value::Kind::String) return Conversion::InvalidType;
  if (value.text == "red") {
    out = Colour::Red;
  } else if (value.text == "blue") {
    out = Colour::Blue;
  } else {
    return Conversion::InvalidValue;
  }
  return Conversion::Ok;
}

TEST(StrictDecoder, RequiredMembersAndCustomConversions) {
  static const Schema sample = Schema::of<Sample>(
      "Sample", {field<&Sample::total>("total"), field<&Sample::small>("small")});
  EXPECT_EQ(decode<Sample>(R"({"small": 1})", sample).error(),
            "missing field `total` at line 1 column 12");
  EXPECT_EQ(decode<Sample>(R"({"total": null})", sample).error(),
            "invalid type: null, expected u64 at line 1 column 14");
  EXPECT_EQ(decode<Sample>(R"({"small": 4294967296, "total": 1})", sample).error(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 20");
  // With two known fields the message lists them as "`a` or `b`", while three fields use "one of",
  // and a single field is named alone.
  EXPECT_EQ(decode<Sample>(R"({"total": 1, "x": 1})", sample).error(),
            "unknown field `x`, expected `total` or `small` at line 1 column 16");
  const auto ok = decode<Sample>(R"({"total": 7})", sample);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->total, 7u);

  static const Schema paint = Schema::of<Paint>(
      "Paint", {custom<&Paint::colour, &convert_colour>("colour", "a colour name")});
  EXPECT_EQ(decode<Paint>(R"({"colour": "blue"})", paint)->colour, Colour::Blue);
  EXPECT_EQ(decode<Paint>(R"({"colour": "green"})", paint).error(),
            R"(invalid value: string "green", expected a colour name at line 1 column 18)");
  EXPECT_EQ(decode<Paint>(R"({"hue": 1})", paint).error(),
            "unknown field `hue`, expected `colour` at line 1 column 6");
}

}  // namespace
}  // namespace kestrune::platform::json
