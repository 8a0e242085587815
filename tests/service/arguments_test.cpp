/*
 * Tests the service's argument parsers and checkers for limit, min_delta, direction, record type,
 * change field and time window. Each returns either a value or an error, and the error text is
 * compared exactly. Absent inputs take defaults: a limit and a min_delta of 1, and a forward
 * direction.
 */
#include "service/arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models.hpp"

namespace {

using namespace kestrune::service;
using kestrune::storage::QueryDirection;

// Shared message for every limit that is not a positive integer in plain digits.
constexpr const char* kLimit = "limit must be a positive integer";

// Shows that one leading plus and leading zeros are accepted. Zero, a lone sign, a double sign,
// surrounding spaces, decimals, exponents and values past 64 bits all get the same message.
TEST(ServiceArguments, LimitTexts) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::size_t> value;  // nothing: the positive-integer message
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {"5", 5},
      {"+5", 5},
      {"0007", 7},
      {"1000", 1000},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
  };
  for (const auto& c : cases) {
    // An absent text stays absent, so parse_limit falls back to its default of 1.
    auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    auto parsed = parse_limit(text, 1000);
    if (c.value) {
      ASSERT_TRUE(parsed) << *c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed) << c.text.value_or("<absent>");
      EXPECT_EQ(parsed.error(), kLimit) << c.text.value_or("<absent>");
    }
  }
}

TEST(ServiceArguments, LimitAboveTheMaximum) {
  // A limit that parses but is above the maximum gets its own message naming both numbers. Even
  // 18446744073709551615, the largest 64-bit value, parses this way; one more is refused with the
  // generic message above.
  EXPECT_EQ(parse_limit("1001", 1000).error(),
            "limit 1001 exceeds maximum 1000 (configure endpoints.max_query_limit to raise)");
  EXPECT_EQ(parse_limit("18446744073709551615", 1000).error(),
            "limit 18446744073709551615 exceeds maximum 1000 (configure "
            "endpoints.max_query_limit to raise)");
  // check_limit applies the same bounds to a number: 0 is refused, and a value equal to the
  // maximum is allowed.
  EXPECT_EQ(check_limit(0, 1000).error(), kLimit);
  EXPECT_EQ(*check_limit(1000, 1000), 1000u);
  EXPECT_FALSE(check_limit(1001, 1000));
  // Absent means 1, which a maximum of 1 still allows.
  EXPECT_EQ(*parse_limit(std::nullopt, 1), 1u);
}

// The same positive-integer rules as for limit apply, with no maximum, so even the largest 64-bit
// value is accepted.
TEST(ServiceArguments, MinDeltaHasNoUpperBound) {
  EXPECT_EQ(*parse_min_delta(std::nullopt), 1u);
  EXPECT_EQ(*parse_min_delta("+18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"0", "", "-3", "abc", "1.0"}) {
    EXPECT_EQ(parse_min_delta(bad).error(), "min_delta must be a positive integer") << bad;
  }
}

// Matching is exact and case-sensitive, with no trimming. The error quotes the rejected text as
// given.
TEST(ServiceArguments, DirectionsAndTypesAreExact) {
  EXPECT_EQ(*parse_direction("forward"), QueryDirection::Forward);
  EXPECT_EQ(*parse_direction("backward"), QueryDirection::Backward);
  EXPECT_EQ(*parse_optional_direction(std::nullopt), QueryDirection::Forward);
  for (const char* bad : {"Forward", "up", "", " forward"}) {
    EXPECT_EQ(parse_direction(bad).error(),
              "invalid direction '" + std::string(bad) + "': must be 'forward' or 'backward'");
  }
  EXPECT_EQ(*parse_record_type("client"), RecordType::Client);
  EXPECT_EQ(*parse_record_type("server"), RecordType::Server);
  for (const char* bad : {"Client", "CLIENT", "", "servers"}) {
    EXPECT_EQ(parse_record_type(bad).error(),
              "invalid type '" + std::string(bad) + "': must be 'client' or 'server'");
  }
}

// Only each type's counters are valid change fields. The error lists them in a fixed order, with a
// separate list per type.
TEST(ServiceArguments, ChangeFieldsAreTheTypesCounters) {
  EXPECT_TRUE(validate_change_field(RecordType::Client, "client", "icmp_network_unreachable"));
  EXPECT_TRUE(validate_change_field(RecordType::Server, "server", "decode_error"));
  EXPECT_EQ(validate_change_field(RecordType::Client, "client", "rtt_avg_ns").error(),
            "invalid field 'rtt_avg_ns': valid client fields are: sent, received, lost, "
            "reordered, duplicated, send_error, recv_error, icmp_port_unreachable, "
            "icmp_host_unreachable, icmp_network_unreachable");
  EXPECT_EQ(validate_change_field(RecordType::Server, "server", "sent").error(),
            "invalid field 'sent': valid server fields are: packets_received, packets_sent, "
            "invalid_key, decode_error, recv_error, send_error");
  // Gauges and the other record fields are not counters.
  for (const char* field : {"uptime_ms", "too_low", "timestamp", "Sent"}) {
    EXPECT_FALSE(validate_change_field(RecordType::Client, "client", field)) << field;
  }
}

// Equal bounds are allowed. A missing 'from' leaves that bound empty.
TEST(ServiceArguments, TimeWindows) {
  auto equal = parse_time_window("2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->from, equal->to);
  auto open = parse_time_window(std::nullopt, "2024-01-01T00:00:00Z");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->from);

  // The texts are quoted as given, not normalised.
  EXPECT_EQ(
      parse_time_window("2024-01-01T01:00:00.000000001+01:00", "2024-01-01T00:00:00Z").error(),
      "'from' (2024-01-01T01:00:00.000000001+01:00) must not be after 'to' "
      "(2024-01-01T00:00:00Z)");
  // A malformed bound is reported with the timestamp parser's own text, from first.
  auto bad_from = parse_time_window("yesterday", "also bad");
  ASSERT_FALSE(bad_from);
  EXPECT_EQ(bad_from.error(), kestrune::rfc3339_to_nanos("yesterday").error());
  EXPECT_EQ(parse_time_window(std::nullopt, "also bad").error(),
            kestrune::rfc3339_to_nanos("also bad").error());
}

}  // namespace
