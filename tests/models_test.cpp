/*
 * Tests for the record and timestamp helpers in models.hpp, in five groups: RFC 3339 parsing and
 * printing, tag and event checks, counter deltas and totals, record JSON, and totals JSON.
 * Timestamp tests compare parsing, validation and printing against each other and against fixed
 * nanosecond values. The JSON tests build an independent Boost.JSON document for each record,
 * re-order its keys with a local recursive sort, and require the hand-written writers to match it
 * byte for byte. Random inputs come from fixed seeds, so any failure repeats on every run.
 */
#include "models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace {

using namespace kestrune;
namespace json = boost::json;

// The signed 64-bit limits are the two ends of the nanosecond span that timestamps must fit; s is
// one second in nanoseconds, used to scale whole epoch seconds.
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t s = 1'000'000'000;

// ---------------------------------------------------------------------------
// Timestamps

struct ParseCase {
  const char* text;
  std::int64_t nanos;
};

// Each offset is subtracted to reach UTC: 02:00 at +02:00 and 23:30 the day before at -00:30 both
// land on 1'704'067'200 s. Lower-case t and z and a space separator are also accepted, and a leap
// second 23:59:60 maps to the following midnight.
TEST(Rfc3339ToNanos, AcceptsRfc3339AndAppliesTheOffset) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1'500'000'000},
      {"2024-01-01T00:00:00Z", 1'704'067'200 * s},
      {"2024-01-01T02:00:00+02:00", 1'704'067'200 * s},
      {"2023-12-31T23:30:00-00:30", 1'704'067'200 * s},
      {"2024-01-01T00:00:00-00:00", 1'704'067'200 * s},
      {"2024-01-01t00:00:00z", 1'704'067'200 * s},
      {"2024-01-01 00:00:00Z", 1'704'067'200 * s},
      {"2024-02-29T12:00:00.000000001Z", 1'709'208'000 * s + 1},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1969-12-31T23:59:58.5Z", -1'500'000'000},
      {"1970-01-01T00:00:00.1234567899Z", 123'456'789},  // digits past the ninth are cut
      {"2016-12-31T23:59:60Z", 1'483'228'800 * s},       // a leap second
      {"1677-09-21T00:12:43.145224192Z", i64_min},
      {"2262-04-11T23:47:16.854775807Z", i64_max},
      {"2262-04-12T01:47:16.854775807+02:00", i64_max},
  };
  for (const auto& c : cases) {
    auto result = rfc3339_to_nanos(c.text);
    // validate_timestamp must accept every string the parser accepts, so the two never disagree on
    // valid input.
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
    EXPECT_EQ(*result, c.nanos) << c.text;
    EXPECT_TRUE(validate_timestamp(c.text).has_value()) << c.text;
  }
}

// The error text is checked in full, and validate_timestamp must produce exactly the same message
// as the parser, so callers can use either one.
TEST(Rfc3339ToNanos, RejectsTextThatIsNotRfc3339) {
  const char* cases[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00Z",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      " 2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00Z ",
      "2024-01-01T00:00:00ZZ",
      "2024-01-01X00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:61Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00+0200",
      "2024-01-01T00:00:00+02",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+02:60",
      "2024-01-01T00:00:00+02:00x",
      "2024-1-01T00:00:00Z",
      "2024-01-01T00:00:00.5",
      "１９７０-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    const std::string expected = std::string("timestamp is not valid RFC 3339: '") + text + "'";
    auto nanos = rfc3339_to_nanos(text);
    ASSERT_FALSE(nanos.has_value()) << text;
    EXPECT_EQ(nanos.error(), expected);
    auto valid = validate_timestamp(text);
    ASSERT_FALSE(valid.has_value()) << text;
    EXPECT_EQ(valid.error(), expected);
  }
}

// Validation only checks syntax and calendar rules; range is checked by conversion alone. The
// second case is one nanosecond past i64_max, and 21:47:16.854775808 at -02:00 is that same
// instant written with an offset.
TEST(Rfc3339ToNanos, InstantsOutsideTheSpanAreValidButOutOfRange) {
  const char* cases[] = {
      "2300-01-01T00:00:00Z",           "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z", "2262-04-11T21:47:16.854775808-02:00",
      "0000-01-01T00:00:00Z",           "9999-12-31T23:59:60.999999999-23:59",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(validate_timestamp(text).has_value()) << text;
    auto nanos = rfc3339_to_nanos(text);
    ASSERT_FALSE(nanos.has_value()) << text;
    EXPECT_EQ(nanos.error(),
              std::string("timestamp out of range for nanosecond conversion: '") + text + "'");
  }
}

// Negative values use floored seconds with a positive fraction: -1'500'000'000 is second -2 plus
// 0.5 s, so it prints as 23:59:58.500000000. The fraction always has nine digits.
TEST(NanosToRfc3339, RendersEveryInstantExactly) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1'500'000'000, "1970-01-01T00:00:01.500000000Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59.000000000Z"},
      {-1'500'000'000, "1969-12-31T23:59:58.500000000Z"},
      {-86'400 * s, "1969-12-31T00:00:00.000000000Z"},
      {-86'400 * s - 1, "1969-12-30T23:59:59.999999999Z"},
      {951'782'400 * s + 123'456'789, "2000-02-29T00:00:00.123456789Z"},
      {1'704'067'199 * s + 999'999'999, "2023-12-31T23:59:59.999999999Z"},
      {i64_min, "1677-09-21T00:12:43.145224192Z"},
      {i64_max, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(nanos_to_rfc3339(nanos), text) << nanos;
}

TEST(NanosToRfc3339, RoundTripsThroughTheParser) {
  // A fixed seed keeps the random values the same on every run; the seven fixed values cover both
  // ends of the range and the values around zero.
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> values = {i64_min, i64_min + 1, -1, 0, 1, i64_max - 1, i64_max};
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::int64_t>(rng()));
  for (std::int64_t nanos : values) {
    const std::string text = nanos_to_rfc3339(nanos);
    // Every output has the same length, rfc3339_length (30 characters for the strings above),
    // whether the input is negative, zero or at either limit.
    ASSERT_EQ(text.size(), rfc3339_length);
    auto back = rfc3339_to_nanos(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, nanos) << text;
  }
}

// deserialize_timestamp takes both a Boost.JSON value and the platform's own decoded Value. Any
// non-string is rejected, and an out-of-range string keeps the converter's error message.
TEST(DeserializeTimestamp, ReadsOnlyConvertibleStrings) {
  EXPECT_EQ(*deserialize_timestamp(json::value("1970-01-01T00:00:01Z")), s);
  EXPECT_EQ(deserialize_timestamp(json::value("2300-01-01T00:00:00Z")).error(),
            "timestamp out of range for nanosecond conversion: '2300-01-01T00:00:00Z'");
  EXPECT_FALSE(deserialize_timestamp(json::value(5)).has_value());
  EXPECT_FALSE(deserialize_timestamp(json::value(nullptr)).has_value());

  kestrune::platform::json::Value decoded;
  decoded.kind = kestrune::platform::json::Value::Kind::String;
  decoded.text = "1969-12-31T23:59:59Z";
  EXPECT_EQ(*deserialize_timestamp(decoded), -s);
  // The text is still a valid timestamp at this point, so the rejection shows that the kind field,
  // not the text, decides whether the value is read.
  decoded.kind = kestrune::platform::json::Value::Kind::Unsigned;
  EXPECT_FALSE(deserialize_timestamp(decoded).has_value());
}

// ---------------------------------------------------------------------------
// Tag, event and event kind

TEST(ValidateTag, ChecksEmptinessThenByteLengthThenCharacters) {
  // 65 dots report the length error rather than the bad '.', which shows that length is checked
  // before characters. Length counts bytes, so 33 two-byte characters give 66.
  const std::pair<std::string, const char*> failures[] = {
      {"", "tag must not be empty"},
      {std::string(65, 'a'), "tag must be at most 64 characters, got 65"},
      {std::string(65, '.'), "tag must be at most 64 characters, got 65"},
      // 33 two-byte characters: the byte length counts, not the characters.
      {[] {
         std::string t;
         for (int i = 0; i < 33; ++i) t += "\xC3\xA9";
         return t;
       }(),
       "tag must be at most 64 characters, got 66"},
      {"a.b", "tag contains invalid character: '.'"},
      {"ab c", "tag contains invalid character: ' '"},
      {"a/b.c", "tag contains invalid character: '/'"},
      {"caf\xC3\xA9", "tag contains invalid character: '\xC3\xA9'"},
      {"x\xF0\x9F\x90\xA6y", "tag contains invalid character: '\xF0\x9F\x90\xA6'"},
  };
  for (const auto& [tag, message] : failures) {
    auto result = validate_tag(tag);
    ASSERT_FALSE(result.has_value()) << tag;
    EXPECT_EQ(result.error(), message);
  }
  // 64 bytes is accepted, so the limit is inclusive; letters, digits, hyphen and underscore pass,
  // and a single hyphen is enough.
  for (const std::string& tag :
       {std::string(64, 'z'), std::string("probe-01_EU"), std::string("-")})
    EXPECT_TRUE(validate_tag(tag).has_value()) << tag;
}

// Matching is exact: case and trailing spaces matter. parse_event_kind reports its own differently
// worded message.
TEST(ValidateEvent, AcceptsExactlyStatsAndFinal) {
  EXPECT_TRUE(validate_event("stats").has_value());
  EXPECT_TRUE(validate_event("final").has_value());
  for (const char* text : {"Stats", "FINAL", "", "stats ", "other"}) {
    auto result = validate_event(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string("event must be 'stats' or 'final', got '") + text + "'");
  }
  EXPECT_EQ(*parse_event_kind("final"), EventKind::Final);
  EXPECT_EQ(parse_event_kind("Final").error(),
            "invalid event kind: 'Final' (expected 'stats' or 'final')");
}

// ---------------------------------------------------------------------------
// Deltas, totals, counter names

TEST(Counters, DeltaSaturatesAndIgnoresNonCounters) {
  // A counter that went backwards yields zero instead of wrapping: 7 - 10 gives 0, while 7 - 3
  // gives 4.
  ClientStats newer, older;
  newer.lost = 7;
  older.lost = 10;
  EXPECT_EQ(delta_to(newer, older), ClientStatsTotals{});
  older.lost = 3;
  EXPECT_EQ(delta_to(newer, older).lost, 4u);

  // Only timestamps, event, uptime, gauges, too_low and too_high differ.
  ClientStats a, b;
  a.timestamp = 99;
  a.event = EventKind::Final;
  a.uptime_ms = 5000;
  a.too_low = a.too_high = 8;
  a.rtt_avg_ns = a.rtt_min_ns = a.rtt_max_ns = 3;
  a.rtt_p50_ns = a.rtt_p90_ns = a.rtt_p95_ns = a.rtt_p99_ns = 3;
  EXPECT_EQ(delta_to(a, b), ClientStatsTotals{});

  // packets_sent is u64_max - 0 = u64_max with no overflow, and decode_error 1 - 2 saturates to 0.
  ServerStats sn, so;
  sn.packets_sent = u64_max;
  sn.decode_error = 1;
  so.decode_error = 2;
  const ServerStatsTotals d = delta_to(sn, so);
  EXPECT_EQ(d.packets_sent, u64_max);
  EXPECT_EQ(d.decode_error, 0u);
}

// Each counter name must map to the member that the delta and totals use.
template <class T>
void expect_each_counter_reaches_its_totals_key() {
  // For each counter name, counter_member must return a pointer-to-member; setting only that
  // member to 5 must produce exactly one nonzero key in the totals JSON. The size check proves
  // that no counter is missing from the totals.
  for (std::string_view name : T::counter_names) {
    T newer, older;
    newer.*T::counter_member(name) = 5;
    const json::object totals = totals_to_json(delta_to(newer, older));
    EXPECT_EQ(totals.size(), T::counter_names.size());
    for (const auto& member : totals) {
      EXPECT_EQ(member.value().as_uint64(), member.key() == name ? 5u : 0u) << name;
    }
  }
}

TEST(Counters, EveryCounterTakesPartInDeltas) {
  expect_each_counter_reaches_its_totals_key<ClientStats>();
  expect_each_counter_reaches_its_totals_key<ServerStats>();
}

TEST(Counters, CounterFieldKnowsOnlyItsOwnCounters) {
  // counter_field returns a value only for counters of this record type. Gauges, uptime,
  // timestamp, names from the other record type, changed case, trailing spaces and the empty name
  // all give nullopt.
  ClientStats client;
  client.sent = 11;
  client.icmp_network_unreachable = 12;
  EXPECT_EQ(counter_field(client, "sent"), 11u);
  EXPECT_EQ(counter_field(client, "icmp_network_unreachable"), 12u);
  for (const char* name : {"packets_sent", "too_high", "too_low", "rtt_p99_ns", "rtt_avg_ns",
                           "uptime_ms", "timestamp", "Sent", "sent ", ""})
    EXPECT_EQ(counter_field(client, name), std::nullopt) << name;

  ServerStats server;
  server.recv_error = 13;
  EXPECT_EQ(counter_field(server, "recv_error"), 13u);
  for (const char* name : {"lost", "sent", "uptime_ms"})
    EXPECT_EQ(counter_field(server, name), std::nullopt) << name;
}

TEST(Counters, SubtractUndoesAdd) {
  // In the server case the last field holds 6 + u64_max, and subtracting u64_max must return 6.
  // That works only if add and subtract wrap modulo 2^64; saturating at u64_max would return 0.
  ClientStatsTotals totals{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const ClientStatsTotals delta{u64_max - 1, 0, 3, 0, 5, 0, 7, 0, 9, 1};
  EXPECT_EQ(subtract_delta(add_delta(totals, delta), delta), totals);
  const ServerStatsTotals server{1, 2, 3, 4, 5, 6};
  const ServerStatsTotals server_delta{6, 5, 4, 3, 2, u64_max};
  EXPECT_EQ(subtract_delta(add_delta(server, server_delta), server_delta), server);
}

// ---------------------------------------------------------------------------
// Record and totals JSON

// An independent sorted-key serialisation: objects re-built with their keys in
// ascending byte order, then written by Boost.JSON.
json::value sorted(const json::value& v) {
  // Arrays keep their element order and scalars are returned unchanged; only the keys of objects,
  // at any depth, are re-ordered.
  if (v.is_array()) {
    json::array a;
    for (const auto& e : v.as_array()) a.push_back(sorted(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<const json::key_value_pair*> members;
  for (const auto& m : v.as_object()) members.push_back(&m);
  // Keys are compared as raw bytes. A Boost.JSON object serialises in insertion order, so
  // inserting in sorted order below is enough to produce sorted output.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  json::object o;
  for (auto* m : members) o.emplace(m->key(), sorted(m->value()));
  return o;
}

std::string sorted_serialize(const json::value& v) {
  return json::serialize(sorted(v));
}

// The record as a document built field by field in declaration order.
json::object reference_object(const ClientStats& r, std::string_view tag) {
  return {{"timestamp", nanos_to_rfc3339(r.timestamp)},
          {"event", r.event == EventKind::Final ? "final" : "stats"},
          {"uptime_ms", r.uptime_ms},
          {"sent", r.sent},
          {"received", r.received},
          {"rtt_avg_ns", r.rtt_avg_ns},
          {"rtt_min_ns", r.rtt_min_ns},
          {"rtt_max_ns", r.rtt_max_ns},
          {"rtt_p50_ns", r.rtt_p50_ns},
          {"rtt_p90_ns", r.rtt_p90_ns},
          {"rtt_p95_ns", r.rtt_p95_ns},
          {"rtt_p99_ns", r.rtt_p99_ns},
          {"lost", r.lost},
          {"reordered", r.reordered},
          {"duplicated", r.duplicated},
          {"too_low", r.too_low},
          {"too_high", r.too_high},
          {"send_error", r.send_error},
          {"recv_error", r.recv_error},
          {"icmp_port_unreachable", r.icmp_port_unreachable},
          {"icmp_host_unreachable", r.icmp_host_unreachable},
          {"icmp_network_unreachable", r.icmp_network_unreachable},
          {"tag", tag}};
}

json::object reference_object(const ServerStats& r, std::string_view tag) {
  return {{"timestamp", nanos_to_rfc3339(r.timestamp)},
          {"event", r.event == EventKind::Final ? "final" : "stats"},
          {"uptime_ms", r.uptime_ms},
          {"packets_received", r.packets_received},
          {"packets_sent", r.packets_sent},
          {"invalid_key", r.invalid_key},
          {"decode_error", r.decode_error},
          {"recv_error", r.recv_error},
          {"send_error", r.send_error},
          {"tag", tag}};
}

// Every unsigned field (they all follow `event`) from a generator.
template <class T, class Gen>
void fill_unsigned(T& r, Gen&& next) {
  // n is the number of 64-bit words from uptime_ms to the end of the struct; the generated words
  // are copied over that span in one block.
  constexpr std::size_t n = (sizeof(T) - offsetof(T, uptime_ms)) / sizeof(std::uint64_t);
  std::uint64_t values[n];
  for (auto& v : values) v = next();
  std::memcpy(reinterpret_cast<char*>(&r) + offsetof(T, uptime_ms), values, sizeof values);
}

template <class T>
T random_record(std::mt19937_64& rng) {
  T r;
  r.timestamp = static_cast<std::int64_t>(rng());
  r.event = rng() % 2 ? EventKind::Final : EventKind::Stats;
  // The random shift of 0 to 63 bits varies the width of each value: a shift of 60 leaves at most
  // four bits, while a shift of 0 can give a twenty-digit number.
  fill_unsigned(r, [&] { return rng() >> (rng() % 64); });  // numbers of every width
  return r;
}

template <class T>
void expect_writer_matches_boost(const T& record, std::string_view tag) {
  // The "prefix" is still there after writing, which shows that the writer appends to the string
  // instead of replacing its contents.
  std::string out = "prefix";
  write_record_json(out, record, tag);
  EXPECT_EQ(out.substr(6), sorted_serialize(reference_object(record, tag)));

  out.clear();
  write_record_json(out, record, tag, 42);
  json::object with_sequence = reference_object(record, tag);
  with_sequence["sequence"] = 42u;
  EXPECT_EQ(out, sorted_serialize(with_sequence));

  out.clear();
  // sequence and delta at u64_max check the widest number the writer can print.
  write_record_json(out, record, tag, u64_max, u64_max);
  with_sequence["sequence"] = u64_max;
  with_sequence["delta"] = u64_max;
  EXPECT_EQ(out, sorted_serialize(with_sequence));

  // The document builders give the same bytes without any sorting.
  EXPECT_EQ(json::serialize(to_json_with_tag(record, tag)),
            sorted_serialize(reference_object(record, tag)));
  // The sequence-only builder takes no delta, so delta is removed from the expected document
  // before the comparison.
  with_sequence.erase("delta");
  with_sequence["sequence"] = 7u;
  EXPECT_EQ(json::serialize(to_json_with_tag_and_sequence(record, tag, 7)),
            sorted_serialize(with_sequence));
}

TEST(RecordJson, WriterIsByteIdenticalToSortedBoostJson) {
  // Tags rotate through three cases, including one at the 64-byte maximum, and each iteration
  // tests one client and one server record.
  std::mt19937_64 rng(11);
  std::vector<std::string> tags = {"probe-01", std::string(64, 'T'), "a"};
  for (int i = 0; i < 300; ++i) {
    expect_writer_matches_boost(random_record<ClientStats>(rng), tags[i % tags.size()]);
    expect_writer_matches_boost(random_record<ServerStats>(rng), tags[i % tags.size()]);
  }
  // These all-maximum records with extreme timestamps produce the longest possible output; the
  // default records produce the shortest.
  ClientStats max_client;
  fill_unsigned(max_client, [] { return u64_max; });
  max_client.timestamp = i64_min;
  expect_writer_matches_boost(max_client, std::string(64, '_'));
  expect_writer_matches_boost(ClientStats{}, "x");
  ServerStats max_server;
  fill_unsigned(max_server, [] { return u64_max; });
  max_server.timestamp = i64_max;
  expect_writer_matches_boost(max_server, std::string(64, '-'));
}

TEST(RecordJson, TagsThatNeedEscapingAreEscapedLikeBoostJson) {
  std::string every_byte;
  // Bytes 1 to 255 followed by a trailing NUL test how every byte value is escaped, including
  // bytes that are not valid UTF-8.
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  every_byte.push_back('\0');
  // The writer is not limited by validate_tag: a 300-byte tag, control bytes and the empty tag
  // must all be escaped exactly as Boost.JSON escapes them.
  for (const std::string& tag :
       {std::string("quote\"back\\slash"), std::string("tab\tnl\ncr\r\b\f\x01\x1f\x7f"),
        std::string("caf\xC3\xA9/x"), std::string(300, 'y'), every_byte, std::string()}) {
    expect_writer_matches_boost(ClientStats{}, tag);
    expect_writer_matches_boost(ServerStats{}, tag);
  }
}

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const json::value parsed = json::parse(text);
  // Boost.JSON keeps keys in parse order, so this list is the order in which the writer emitted
  // them.
  for (const auto& m : parsed.as_object()) keys.emplace_back(m.key());
  return keys;
}

TEST(RecordJson, KeysComeInTheDocumentedOrder) {
  std::string out;
  write_record_json(out, ClientStats{}, "t", 1);
  EXPECT_THAT(keys_of(out),
              testing::ElementsAre("duplicated", "event", "icmp_host_unreachable",
                                   "icmp_network_unreachable", "icmp_port_unreachable", "lost",
                                   "received", "recv_error", "reordered", "rtt_avg_ns",
                                   "rtt_max_ns", "rtt_min_ns", "rtt_p50_ns", "rtt_p90_ns",
                                   "rtt_p95_ns", "rtt_p99_ns", "send_error", "sent", "sequence",
                                   "tag", "timestamp", "too_high", "too_low", "uptime_ms"));
  out.clear();
  write_record_json(out, ServerStats{}, "t", 1);
  EXPECT_THAT(keys_of(out),
              testing::ElementsAre("decode_error", "event", "invalid_key", "packets_received",
                                   "packets_sent", "recv_error", "send_error", "sequence", "tag",
                                   "timestamp", "uptime_ms"));
  // "delta" takes its sorted place: first in a client record, after
  // "decode_error" in a server record.
  out.clear();
  // "delta" sorts before "duplicated" because 'e' < 'u'; in a server record it comes after
  // "decode_error" because 'c' < 'l'.
  write_record_json(out, ClientStats{}, "t", 1, 2);
  EXPECT_EQ(keys_of(out).front(), "delta");
  out.clear();
  write_record_json(out, ServerStats{}, "t", 1, 2);
  const auto server_keys = keys_of(out);
  EXPECT_THAT(std::vector(server_keys.begin(), server_keys.begin() + 3),
              testing::ElementsAre("decode_error", "delta", "event"));
}

TEST(RecordJson, RendersTimestampAndEventAsText) {
  ClientStats r;
  r.timestamp = -1;
  r.event = EventKind::Final;
  r.sent = 3;
  std::string out;
  // Without a sequence argument the key is left out entirely, not written as zero.
  write_record_json(out, r, "p");
  const json::object o = json::parse(out).as_object();
  EXPECT_EQ(o.at("timestamp"), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(o.at("event"), "final");
  EXPECT_EQ(o.at("sent"), 3);
  EXPECT_EQ(o.at("tag"), "p");
  EXPECT_FALSE(o.contains("sequence"));
}

TEST(TotalsJson, FreshTotalsShowEveryKeyAtZeroInOrder) {
  std::string out;
  write_totals_json(out, ClientStatsTotals{});
  // Totals contain only counters, in byte order, with no timestamp, event, tag or gauges.
  EXPECT_EQ(out, R"({"duplicated":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
                 R"("icmp_port_unreachable":0,"lost":0,"received":0,"recv_error":0,"reordered":0,)"
                 R"("send_error":0,"sent":0})");
  EXPECT_EQ(json::serialize(totals_to_json(ClientStatsTotals{})), out);
  out.clear();
  write_totals_json(out, ServerStatsTotals{});
  EXPECT_EQ(out, R"({"decode_error":0,"invalid_key":0,"packets_received":0,"packets_sent":0,)"
                 R"("recv_error":0,"send_error":0})");
  EXPECT_EQ(json::serialize(totals_to_json(ServerStatsTotals{})), out);
}

TEST(TotalsJson, WriterMatchesSortedBoostJson) {
  const ClientStatsTotals c{1, 22, 333, u64_max, 5, 66, 7, 8, 99, 10};
  const ServerStatsTotals v{u64_max, 2, 30, 4, 50, 6};
  // The expected documents use declaration order, and their distinct values would show any two
  // keys that were swapped once sorted.
  json::object client_doc = {{"sent", 1},
                             {"received", 22},
                             {"lost", 333},
                             {"reordered", u64_max},
                             {"duplicated", 5},
                             {"send_error", 66},
                             {"recv_error", 7},
                             {"icmp_port_unreachable", 8},
                             {"icmp_host_unreachable", 99},
                             {"icmp_network_unreachable", 10}};
  json::object server_doc = {
      {"packets_received", u64_max}, {"packets_sent", 2}, {"invalid_key", 30},
      {"decode_error", 4},           {"recv_error", 50},  {"send_error", 6}};
  std::string out;
  write_totals_json(out, c);
  EXPECT_EQ(out, sorted_serialize(client_doc));
  EXPECT_EQ(json::serialize(totals_to_json(c)), out);
  out.clear();
  write_totals_json(out, v);
  EXPECT_EQ(out, sorted_serialize(server_doc));
  EXPECT_EQ(json::serialize(totals_to_json(v)), out);
}

}  // namespace
