// The load generator's parts: what it posts must be accepted by the real
// payload parser and look like a probe fleet, and what it reports (status,
// body framing, percentiles) must be right, or every figure built on it is
// wrong.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "loadgen/histogram.hpp"
#include "loadgen/http.hpp"
#include "loadgen/senders.hpp"
#include "models/payload.hpp"
#include "models/timestamp.hpp"

namespace kestrune::loadgen {
namespace {

constexpr std::int64_t start_2024 = 1'704'067'200'000'000'000;  // 2024-01-01T00:00:00Z

SenderOptions options(bool percentiles = true, std::uint64_t restart_every = 50) {
  SenderOptions o;
  o.start_nanos = start_2024;
  o.interval_ms = 10'000;
  o.restart_every = restart_every;
  o.percentiles = percentiles;
  return o;
}

// Many reports of one sender, parsed by the service's own parser: every one is
// accepted as the right record type, the clock always moves on, counters only
// grow while the process lives, and restarts (announced by "final" or not)
// start uptime and counters again.
TEST(LoadgenSenders, ClientReportsParseAndBehaveLikeAProbe) {
  for (const bool percentiles : {true, false}) {
    Sender sender(SenderKind::Client, "probe-client-000", options(percentiles), 7);
    std::string body;
    ClientStats previous;
    std::int64_t previous_time = 0;
    int finals = 0, restarts = 0;
    for (int i = 0; i < 2'000; ++i) {
      sender.next_report(body);
      auto parsed = parse_pingrove_payload(body);
      ASSERT_TRUE(parsed) << parsed.error() << "\n" << body;
      ASSERT_TRUE(std::holds_alternative<ClientPayload>(*parsed)) << body;
      const auto& [tag, r] = std::get<ClientPayload>(*parsed);
      EXPECT_EQ(tag, "probe-client-000");
      EXPECT_LE(body.size(), 1024u) << "over the collector's body limit";
      EXPECT_GT(r.timestamp, previous_time);
      if (!percentiles) {
        EXPECT_EQ(r.rtt_p50_ns + r.rtt_p90_ns + r.rtt_p95_ns + r.rtt_p99_ns, 0u);
      }
      if (i > 0 && r.uptime_ms > previous.uptime_ms) {
        EXPECT_GE(r.sent, previous.sent);
        EXPECT_GE(r.received, previous.received);
        EXPECT_GE(r.lost, previous.lost);
        EXPECT_GE(r.icmp_network_unreachable, previous.icmp_network_unreachable);
      } else if (i > 0) {
        ++restarts;
        EXPECT_LE(r.sent, r.uptime_ms) << "a new process starts from zero";
      }
      if (r.event == EventKind::Final) ++finals;
      if (r.received > 0 && r.event == EventKind::Stats) {
        EXPECT_LE(r.rtt_min_ns, r.rtt_avg_ns);
        EXPECT_LE(r.rtt_avg_ns, r.rtt_max_ns);
        if (percentiles) {
          EXPECT_LE(r.rtt_p50_ns, r.rtt_p90_ns);
          EXPECT_LE(r.rtt_p90_ns, r.rtt_p99_ns);
          EXPECT_LE(r.rtt_p99_ns, r.rtt_max_ns);
        }
      }
      previous = r;
      previous_time = r.timestamp;
    }
    // One restart in 50 reports on average, half of them announced.
    EXPECT_GT(restarts, 10);
    EXPECT_GT(finals, 5);
  }
}

TEST(LoadgenSenders, ServerReportsParseAsServerRecords) {
  Sender sender(SenderKind::Server, "probe-server-001", options(), 3);
  std::string body;
  ServerStats previous;
  for (int i = 0; i < 500; ++i) {
    sender.next_report(body);
    auto parsed = parse_pingrove_payload(body);
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << body;
    ASSERT_TRUE(std::holds_alternative<ServerPayload>(*parsed)) << body;
    const auto& r = std::get<ServerPayload>(*parsed).record;
    if (r.uptime_ms > previous.uptime_ms) {
      EXPECT_GE(r.packets_received, previous.packets_received);
      EXPECT_GE(r.packets_sent, previous.packets_sent);
    }
    EXPECT_LE(r.packets_sent, r.packets_received);
    previous = r;
  }
}

TEST(LoadgenSenders, TimestampsMatchTheServiceFormat) {
  for (const std::int64_t nanos :
       {std::int64_t{0}, std::int64_t{1'500'000'000}, start_2024 + 123'456'789,
        std::int64_t{-86'400'000'000'000}, std::int64_t{951'782'400'000'000'000}}) {
    std::string text;
    append_timestamp(text, nanos);
    EXPECT_EQ(text, nanos_to_rfc3339(nanos));
  }
}

TEST(LoadgenHistogram, PercentilesWithinOnePercentAndNeverBelow) {
  LatencyHistogram h;
  EXPECT_EQ(h.percentile(0.5), 0u);
  for (std::uint64_t v = 1; v <= 100'000; ++v) h.record(v * 1'000);  // 1 µs .. 100 ms
  EXPECT_EQ(h.count(), 100'000u);
  EXPECT_EQ(h.max(), 100'000'000u);
  for (const auto& [q, exact] : std::vector<std::pair<double, double>>{
           {0.5, 50'000'000}, {0.9, 90'000'000}, {0.99, 99'000'000}, {0.00001, 1'000}}) {
    const auto p = static_cast<double>(h.percentile(q));
    EXPECT_GE(p, exact) << q;
    EXPECT_LE(p, exact * 1.01) << q;
  }
  EXPECT_EQ(h.percentile(1.0), 100'000'000u);

  LatencyHistogram other;
  other.record(5);
  other.record(1'000'000'000'000);
  h.merge(other);
  EXPECT_EQ(h.count(), 100'002u);
  EXPECT_EQ(h.max(), 1'000'000'000'000u);
  EXPECT_EQ(h.percentile(0.0), 5u);
}

// Feeds a response in pieces of every size, so that each boundary (inside the
// head's end, a chunk-size line, a chunk's CRLF) falls between two reads.
struct Framing {
  const char* name;
  std::string response;
  int status;
  std::uint64_t body;
  bool closes;
};

TEST(LoadgenResponseParser, FramingsSplitAtEveryPoint) {
  const std::vector<Framing> cases = {
      {"length",
       "HTTP/1.1 202 Accepted\r\ncontent-type: application/json\r\ncontent-length: 28\r\n\r\n"
       "{\"sequence\":0,\"status\":\"ok\"}",
       202, 28, false},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0, false},
      {"close",
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 503, 0,
       true},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n"
       "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\ntrailer: 1\r\n\r\n",
       200, 31, false},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", 200, 2,
       false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.response.size(); ++piece) {
      ResponseParser parser;
      auto state = ResponseParser::State::NeedMore;
      std::size_t at = 0;
      while (at < c.response.size()) {
        std::size_t used = 0;
        const std::size_t n = std::min(piece, c.response.size() - at);
        state = parser.feed(c.response.data() + at, n, used);
        ASSERT_NE(state, ResponseParser::State::Error) << c.name << " piece " << piece;
        at += used;
        if (state == ResponseParser::State::Done) break;
        ASSERT_EQ(used, n) << c.name;
      }
      EXPECT_EQ(state, ResponseParser::State::Done) << c.name << " piece " << piece;
      EXPECT_EQ(at, c.response.size()) << c.name << " piece " << piece;
      EXPECT_EQ(parser.status(), c.status) << c.name;
      EXPECT_EQ(parser.body_bytes(), c.body) << c.name;
      EXPECT_EQ(parser.closes(), c.closes) << c.name;
    }
  }
}

TEST(LoadgenResponseParser, BodyUntilCloseAndGarbage) {
  ResponseParser parser;
  const std::string head = "HTTP/1.0 200 OK\r\n\r\nsome bytes";
  std::size_t used = 0;
  EXPECT_EQ(parser.feed(head.data(), head.size(), used), ResponseParser::State::NeedMore);
  EXPECT_EQ(parser.finish(), ResponseParser::State::Done);
  EXPECT_EQ(parser.body_bytes(), 10u);
  EXPECT_TRUE(parser.closes());

  parser.reset();
  const std::string short_body = "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc";
  EXPECT_EQ(parser.feed(short_body.data(), short_body.size(), used),
            ResponseParser::State::NeedMore);
  EXPECT_EQ(parser.finish(), ResponseParser::State::Error) << "a cut body is a failure";

  parser.reset();
  const std::string garbage = "SSH-2.0-OpenSSH\r\n\r\n";
  EXPECT_EQ(parser.feed(garbage.data(), garbage.size(), used), ResponseParser::State::Error);
}

TEST(LoadgenRequests, PostCarriesLengthTypeAndCredentials) {
  EXPECT_EQ(encode_base64("pingrove:probekeyzero"), "cGluZ3JvdmU6cHJvYmVrZXl6ZXJv");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_EQ(encode_base64("a"), "YQ==");
  RequestHead head{"127.0.0.1:3000", "Basic YWI="};
  std::string out;
  write_post(out, head, "/api/v1/collect", "{\"a\":1}");
  EXPECT_EQ(out,
            "POST /api/v1/collect HTTP/1.1\r\nhost: 127.0.0.1:3000\r\nauthorization: Basic YWI=\r\n"
            "content-type: application/json\r\ncontent-length: 7\r\n\r\n{\"a\":1}");
  write_get(out, RequestHead{"h:1", ""}, "/api/v1/latest?type=client&tag=x");
  EXPECT_EQ(out, "GET /api/v1/latest?type=client&tag=x HTTP/1.1\r\nhost: h:1\r\n\r\n");
}

}  // namespace
}  // namespace kestrune::loadgen
