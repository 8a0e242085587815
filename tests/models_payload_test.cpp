/*
 * Tests parse_pingrove_payload, which reads a probe's JSON body into either a ClientPayload or a
 * ServerPayload (a tag plus a typed record) or returns an error string. Payload keeps members as
 * an ordered list of raw JSON texts, so cases can replace, drop, duplicate or add members.
 * client_payload and server_payload supply a valid body of each kind. The tests cover the order of
 * the tag, timestamp and event checks, how the member set picks the record type, integer rules,
 * duplicate members, escapes and JSON error positions. expect_same_as_json_reading also requires
 * the result to match detail::parse_pingrove_payload_as_json on hand-picked and randomly mutated
 * bodies.
 */
#include "models/payload.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "models/record_json.hpp"

namespace {

using namespace kestrune;

// A payload as an ordered list of members with their JSON text, so that cases
// can replace, drop, repeat or add members.
struct Payload {
  std::vector<std::pair<std::string, std::string>> members;

  // Replaces the value of the first member with this key, so on a duplicated key the later copy is
  // untouched; appends when the key is absent.
  Payload& set(const std::string& key, const std::string& json) {
    for (auto& m : members)
      if (m.first == key) {
        m.second = json;
        return *this;
      }
    return add(key, json);
  }
  Payload& add(const std::string& key, const std::string& json) {
    members.emplace_back(key, json);
    return *this;
  }
  // Removes every member with this key, duplicates included.
  Payload& drop(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [key, json] : members) {
      // The length exceeds 1 only once a member follows the opening brace, so commas go between
      // members and never before the first.
      if (out.size() > 1) out += ',';
      out += '"' + key + "\":" + json;
    }
    return out + "}";
  }
};

// A valid client body in which every counter has a distinct value for the field-by-field checks.
Payload client_payload() {
  Payload p;
  p.add("tag", R"("probe-1")")
      .add("timestamp", R"("2024-01-01T00:00:00Z")")
      .add("event", R"("stats")")
      .add("uptime_ms", "1000");
  const char* counters[] = {"sent",
                            "received",
                            "rtt_avg_ns",
                            "rtt_min_ns",
                            "rtt_max_ns",
                            "rtt_p50_ns",
                            "rtt_p90_ns",
                            "rtt_p95_ns",
                            "rtt_p99_ns",
                            "lost",
                            "reordered",
                            "duplicated",
                            "too_low",
                            "too_high",
                            "send_error",
                            "recv_error",
                            "icmp_port_unreachable",
                            "icmp_host_unreachable",
                            "icmp_network_unreachable"};
  std::uint64_t value = 1;
  // The pre-increment starts the counters at 2: sent = 2, received = 3, and so on up to
  // icmp_network_unreachable = 20 for the nineteenth counter.
  for (const char* c : counters) p.add(c, std::to_string(++value));
  return p;
}

// A valid server body with the half-second timestamp and the values 10 to 15, so each field is
// distinct.
Payload server_payload() {
  Payload p;
  p.add("tag", R"("srv_A")")
      .add("timestamp", R"("2024-01-01T00:00:00.5Z")")
      .add("event", R"("final")")
      .add("uptime_ms", "7")
      .add("packets_received", "10")
      .add("packets_sent", "11")
      .add("invalid_key", "12")
      .add("decode_error", "13")
      .add("recv_error", "14")
      .add("send_error", "15");
  return p;
}

ClientStats parse_client(const std::string& body) {
  auto parsed = parse_pingrove_payload(body);
  EXPECT_TRUE(parsed.has_value()) << body << "\n" << (parsed ? "" : parsed.error());
  // Returns a default ClientStats after recording the failure, so callers can still read fields
  // without dereferencing an error.
  if (!parsed) return {};
  EXPECT_TRUE(std::holds_alternative<ClientPayload>(*parsed)) << body;
  if (!std::holds_alternative<ClientPayload>(*parsed)) return {};
  return std::get<ClientPayload>(*parsed).record;
}

std::string error_of(const std::string& body) {
  auto parsed = parse_pingrove_payload(body);
  EXPECT_FALSE(parsed.has_value()) << body;
  // "<accepted>" makes an unexpected success show up as a readable mismatch in the caller's
  // EXPECT_EQ.
  return parsed ? std::string("<accepted>") : parsed.error();
}

// The error for bodies whose tag, timestamp and event pass their checks but which fit neither
// schema; it quotes the tag and event of client_payload.
constexpr const char* neither =
    "payload matched neither client nor server schema (tag='probe-1', event='stats')";

TEST(ParsePayload, ReadsAClientPayload) {
  auto parsed = parse_pingrove_payload(client_payload().text());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& client = std::get<ClientPayload>(*parsed);
  EXPECT_EQ(client.tag, "probe-1");
  const ClientStats& r = client.record;
  // The timestamp in nanoseconds: the server case at second .5 reads 500'000'000 higher.
  EXPECT_EQ(r.timestamp, 1'704'067'200'000'000'000);
  EXPECT_EQ(r.event, EventKind::Stats);
  EXPECT_EQ(r.uptime_ms, 1000u);
  // Values 2, 3, ... in the order the members were given.
  const std::uint64_t expected[] = {r.sent,
                                    r.received,
                                    r.rtt_avg_ns,
                                    r.rtt_min_ns,
                                    r.rtt_max_ns,
                                    r.rtt_p50_ns,
                                    r.rtt_p90_ns,
                                    r.rtt_p95_ns,
                                    r.rtt_p99_ns,
                                    r.lost,
                                    r.reordered,
                                    r.duplicated,
                                    r.too_low,
                                    r.too_high,
                                    r.send_error,
                                    r.recv_error,
                                    r.icmp_port_unreachable,
                                    r.icmp_host_unreachable,
                                    r.icmp_network_unreachable};
  // Follows from the pre-increment in client_payload: index 0 (sent) is 2 and index 18 is 20.
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(expected[i], i + 2) << i;
}

TEST(ParsePayload, ReadsAServerPayload) {
  auto parsed = parse_pingrove_payload(server_payload().text());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& server = std::get<ServerPayload>(*parsed);
  EXPECT_EQ(server.tag, "srv_A");
  ServerStats expected;
  expected.timestamp = 1'704'067'200'500'000'000;
  expected.event = EventKind::Final;
  expected.uptime_ms = 7;
  expected.packets_received = 10;
  expected.packets_sent = 11;
  expected.invalid_key = 12;
  expected.decode_error = 13;
  expected.recv_error = 14;
  expected.send_error = 15;
  EXPECT_EQ(server.record, expected);
}

// The four percentiles are optional and read as 0. The trailing comma in the search keeps a value
// that merely starts with 0 from matching.
TEST(ParsePayload, PercentilesDefaultToZero) {
  Payload p = client_payload();
  for (const char* key : {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns"}) p.drop(key);
  const ClientStats r = parse_client(p.text());
  std::string out;
  write_record_json(out, r, "probe-1", 0);
  for (const char* key : {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns"})
    EXPECT_NE(out.find(std::string("\"") + key + "\":0,"), std::string::npos) << key;
}

// Tag, timestamp and event are checked in that order and the first fault is reported, so a later
// missing field does not hide an earlier bad one. A value of the wrong JSON type reads as missing.
// A tag of 65 characters exceeds the limit of 64, and the final check shows that 64 is accepted.
TEST(ParsePayload, ChecksTagTimestampEventInOrder) {
  const std::string long_tag(65, 'a');
  const std::pair<Payload, std::string> cases[] = {
      {client_payload().drop("tag"), "missing required field: tag"},
      {client_payload().set("tag", "42"), "missing required field: tag"},
      {client_payload().set("tag", "null"), "missing required field: tag"},
      {client_payload().set("tag", R"("")"), "tag must not be empty"},
      {client_payload().set("tag", '"' + long_tag + '"'),
       "tag must be at most 64 characters, got 65"},
      {client_payload().set("tag", R"("a.b")"), "tag contains invalid character: '.'"},
      // An invalid tag is reported before the missing timestamp.
      {client_payload().set("tag", R"("a b")").drop("timestamp"),
       "tag contains invalid character: ' '"},
      {client_payload().drop("timestamp"), "missing required field: timestamp"},
      {client_payload().set("timestamp", "1704067200"), "missing required field: timestamp"},
      {client_payload().set("timestamp", R"("yesterday")"),
       "timestamp is not valid RFC 3339: 'yesterday'"},
      {client_payload().set("timestamp", R"("bad")").drop("event"),
       "timestamp is not valid RFC 3339: 'bad'"},
      {client_payload().drop("event"), "missing required field: event"},
      {client_payload().set("event", "true"), "missing required field: event"},
      {client_payload().set("event", R"("Stats")"),
       "event must be 'stats' or 'final', got 'Stats'"},
      // Year 2300 is RFC 3339 but beyond the nanosecond span: only the record
      // read fails.
      {client_payload().set("timestamp", R"("2300-01-01T00:00:00Z")"), neither},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(error_of(payload.text()), message);
  EXPECT_EQ(std::get<ClientPayload>(
                *parse_pingrove_payload(
                    client_payload().set("tag", '"' + long_tag.substr(1) + '"').text()))
                .tag,
            long_tag.substr(1));
}

// The record type follows from the exact member set. An extra, missing or foreign member, or the
// union of both sets, fits neither schema, even though tag, timestamp and event are valid.
TEST(ParsePayload, MemberSetDecidesTheRecordType) {
  const Payload cases[] = {
      client_payload().add("packets_sent", "1"),
      client_payload().add("extra", "1"),
      client_payload().drop("lost"),
      client_payload().drop("rtt_avg_ns"),
      server_payload().set("tag", R"("probe-1")").set("event", R"("stats")").drop("send_error"),
      server_payload().set("tag", R"("probe-1")").set("event", R"("stats")").add("sent", "1"),
      // A member set that is both (client fields plus server ones) is neither.
      [] {
        Payload p = client_payload();
        for (const auto& [k, v] : server_payload().members)
          if (k != "tag" && k != "timestamp" && k != "event") p.set(k, v);
        return p;
      }(),
  };
  for (const auto& payload : cases) EXPECT_EQ(error_of(payload.text()), neither) << payload.text();
}

TEST(ParsePayload, UnsignedFieldsTakeOnlyPlainIntegers) {
  for (const char* bad : {"-1", "-0", "1.5", "1.0", "1e3", R"("7")", "18446744073709551616", "true",
                          "null", "[]", "{}", "-9223372036854775808"}) {
    // A bad integer is not reported by field; it makes the member set fit neither schema. The list
    // includes 2^64 and the smallest signed 64-bit value.
    EXPECT_EQ(error_of(client_payload().set("sent", bad).text()), neither) << bad;
    EXPECT_EQ(error_of(client_payload().set("uptime_ms", bad).text()), neither) << bad;
  }
  // The largest unsigned 64-bit value is accepted.
  EXPECT_EQ(parse_client(client_payload().set("sent", "18446744073709551615").text()).sent,
            18446744073709551615u);
  EXPECT_EQ(parse_client(client_payload().set("lost", "0").text()).lost, 0u);
}

// With a repeated name the last member counts. An earlier invalid value is discarded before the
// record is read, but a later invalid one fails it, and this applies to the tag and event too.
TEST(ParsePayload, TheLaterOfTwoMembersCounts) {
  EXPECT_EQ(parse_client(client_payload().set("sent", "1").add("sent", "2").text()).sent, 2u);
  // The earlier, invalid value is replaced before the record is read.
  EXPECT_EQ(parse_client(client_payload().set("sent", "-1").add("sent", "3").text()).sent, 3u);
  EXPECT_EQ(error_of(client_payload().set("sent", "3").add("sent", "-1").text()), neither);
  auto parsed = parse_pingrove_payload(client_payload().add("tag", R"("second")").text());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<ClientPayload>(*parsed).tag, "second");
  EXPECT_EQ(error_of(client_payload().add("tag", "1").text()), "missing required field: tag");
  EXPECT_EQ(parse_client(client_payload().add("event", R"("final")").text()).event,
            EventKind::Final);
}

// An offset is applied, so 02:00 at +02:00 is the same instant as midnight UTC, and the record is
// written back in UTC with nanosecond digits.
TEST(ParsePayload, OffsetTimestampIsTheSameInstant) {
  const ClientStats r =
      parse_client(client_payload().set("timestamp", R"("2024-01-01T02:00:00+02:00")").text());
  EXPECT_EQ(r.timestamp, 1'704'067'200'000'000'000);
  std::string out;
  write_record_json(out, r, "probe-1");
  EXPECT_NE(out.find(R"("timestamp":"2024-01-01T00:00:00.000000000Z")"), std::string::npos);
}

// Escapes are decoded in member names and string values before they are matched and validated, so
// an escaped quote is reported as the character itself.
TEST(ParsePayload, EscapedNamesAndTextsAreDecoded) {
  Payload p = client_payload().drop("tag");
  p.add("t\\u0061g", R"("pr\u006Fbe-1")");
  auto parsed = parse_pingrove_payload(p.text());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(std::get<ClientPayload>(*parsed).tag, "probe-1");
  EXPECT_EQ(error_of(client_payload().set("tag", R"("a\"b")").text()),
            "tag contains invalid character: '\"'");
  // Escaped and plain texts of one name in either order: the later counts whole.
  for (const auto& [first, second, expected] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {R"("pr\u006Fbe-1")", R"("plain")", "plain"},
           {R"("plain")", R"("pr\u006Fbe-2")", "probe-2"},
           {R"("x\u0031")", R"("y\u0032")", "y2"}}) {
    auto twice =
        parse_pingrove_payload(client_payload().set("tag", first).add("tag", second).text());
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(std::get<ClientPayload>(*twice).tag, expected);
  }
  EXPECT_EQ(parse_client(client_payload().set("timestamp", R"("2024-01-01T00:00:00\u005A")").text())
                .timestamp,
            1'704'067'200'000'000'000);
  // A name longer than any field, though it starts like one, is unknown.
  EXPECT_EQ(error_of(client_payload().add("icmp_network_unreachable_", "1").text())
                .rfind("payload matched neither", 0),
            0u);
}

TEST(ParsePayload, MalformedJsonNamesTheFaultAndItsPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {"42", "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {R"("x")", "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {"null", "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {"\n  [1]", "payload is not valid JSON: expected a JSON object at line 2 column 3"},
      {"", "payload is not valid JSON: incomplete JSON at line 1 column 1"},
      {"{", "payload is not valid JSON: incomplete JSON at line 1 column 2"},
      {R"({"tag":1,})", "payload is not valid JSON: syntax error at line 1 column 10"},
      {"{\n  \"tag\": tru\n}", "payload is not valid JSON: syntax error at line 2 column 10"},
      {"{} x", "payload is not valid JSON: trailing characters at line 1 column 4"},
      {"{}{}", "payload is not valid JSON: trailing characters at line 1 column 3"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(error_of(body), message) << body;
  // A valid but empty object gets past JSON reading to the field checks, and surrounding
  // whitespace is allowed.
  EXPECT_EQ(error_of("{}"), "missing required field: tag");
  EXPECT_EQ(error_of(" \n{\"tag\":\"t\"} \n"), "missing required field: timestamp");
  // Depth is bounded; a deeply nested body is refused, not recursed into.
  const std::string deep = R"({"tag":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  EXPECT_EQ(error_of(deep).rfind("payload is not valid JSON: ", 0), 0u);
}

// Probes' plain objects are read directly, everything else by the full JSON
// reader: both must answer alike, whatever the body.
void expect_same_as_json_reading(const std::string& body) {
  const auto parsed = parse_pingrove_payload(body);
  const auto as_json = detail::parse_pingrove_payload_as_json(body);
  ASSERT_EQ(parsed.has_value(), as_json.has_value()) << body;
  if (!parsed) {
    EXPECT_EQ(parsed.error(), as_json.error()) << body;
    return;
  }
  // Both readings must pick the same variant alternative before their tag and record are compared.
  ASSERT_EQ(parsed->index(), as_json->index()) << body;
  std::visit(
      [&](const auto& ours) {
        const auto& theirs = std::get<std::decay_t<decltype(ours)>>(*as_json);
        EXPECT_EQ(ours.tag, theirs.tag) << body;
        EXPECT_EQ(ours.record, theirs.record) << body;
      },
      *parsed);
}

// Covers whitespace, empty and odd names, duplicates, near misses of known names, truncated bodies
// and syntax errors, each of which must give the same outcome and error text from both readings.
TEST(ParsePayload, PlainObjectsReadAsTheFullJsonReadingDoes) {
  const std::string whole_bodies[] = {
      client_payload().text(),
      server_payload().text(),
      " \t\r\n" + client_payload().text() + " \n",
      "{ \"tag\" : \"a\" ,\n \"timestamp\":\"2024-01-01T00:00:00Z\"}",
      "{}",
      "{ }",
      "{\"\":1}",
      client_payload().add("sent", "5").text(),
      client_payload().add("extra", "1").text(),
      client_payload().add("extra", "true").text(),
      // Near misses of known names, at the word boundaries their check uses.
      client_payload().add("icmp_network_unreachablE", "1").text(),
      client_payload().add("icmp_network_unreachabl", "1").text(),
      client_payload().add("rtt_avg_nS", "1").text(),
      client_payload().add("Sent", "1").text(),
      client_payload().add("tag2", "1").text(),
      client_payload().text() + ",",
      client_payload().text() + "}",
      client_payload().text().substr(0, 40),
      "{\"tag\":\"a\",}",
      "{\"tag\" \"a\"}",
      "{\"tag\":\"a\"",
      "{\"tag\":}",
  };
  for (const auto& body : whole_bodies) expect_same_as_json_reading(body);
  // Numbers at the edges of the direct reading, and strings it leaves to the
  // full one.
  for (const char* sent :
       {"0", "01", "9999999999999999999", "18446744073709551615", "18446744073709551616", "1e2",
        "1.", "-0", R"("12")", "1234567", "12345678", "123456789", "1234567890123456",
        "12345678901234567", "00000000", "100000000", "12345678e1", "1234567890123456.5"}) {
    // Numbers of 1 to 20 digits with leading zeros, fractions, exponents and values beyond 64
    // bits, placed both mid-object and as the last member.
    expect_same_as_json_reading(client_payload().set("sent", sent).text());
    // The same as the last member, right before the closing brace.
    expect_same_as_json_reading(client_payload().set("icmp_network_unreachable", sent).text());
  }
  // Tags with an escaped tab, a raw DEL byte, UTF-8 text and a raw control byte.
  for (const char* tag : {R"("a\tb")", "\"a\x7f\"", "\"caf\xc3\xa9\"", "\"a\x01\""}) {
    expect_same_as_json_reading(client_payload().set("tag", tag).text());
  }
}

// The fixed seed keeps the 20,000 bodies the same on every run. Each body alternates between the
// client and server base and gets 1 to 4 random edits: replace a character, erase up to 8, or
// insert one from `alphabet`.
TEST(ParsePayload, NoMutationOfAValidPayloadCrashesTheParser) {
  const std::string bases[] = {client_payload().text(), server_payload().text()};
  const std::string alphabet = "{}[]\":,.-+eE0123456789tfnul \\\x01\xC3\xA9\xFF";
  std::mt19937 rng(3);
  for (int i = 0; i < 20'000; ++i) {
    std::string body = bases[i % 2];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Stops when the body is empty, since rng() % body.size() would otherwise divide by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0:
          body[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          body.erase(at, 1 + rng() % 8);
          break;
        case 2:
          body.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
    }
    // Every failure must carry a message, and the result must equal that of the full JSON reading.
    auto parsed = parse_pingrove_payload(body);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
    expect_same_as_json_reading(body);
  }
}

}  // namespace
