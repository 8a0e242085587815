// The load generator's parts: what it posts must be accepted by the real
// payload parser and look like a probe fleet, and what it reports (status,
// body framing, percentiles) must be right, or every figure built on it is
// wrong.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "loadgen/connections.hpp"
#include "loadgen/histogram.hpp"
#include "loadgen/http.hpp"
#include "loadgen/senders.hpp"
#include "models/payload.hpp"
#include "models/timestamp.hpp"

namespace kestrune::loadgen {
namespace {

// Sender clocks start here, in nanoseconds since the Unix epoch: 1,704,067,200 seconds times 10^9.
constexpr std::int64_t start_2024 = 1'704'067'200'000'000'000;  // 2024-01-01T00:00:00Z

// Reports come 10 s apart from start_2024; restart_every and percentiles are the two settings the
// tests vary.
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
  // The whole check runs twice: once with percentile fields filled and once with them left at
  // zero.
  for (const bool percentiles : {true, false}) {
    Sender sender(SenderKind::Client, "probe-client-000", options(percentiles), 7);
    std::string body;
    ClientStats previous;
    std::int64_t previous_time = 0;
    int finals = 0, restarts = 0;
    // With restart_every 50, 2,000 reports give about 40 restarts and, with half announced, about
    // 20 finals, so the bounds below leave wide slack.
    for (int i = 0; i < 2'000; ++i) {
      sender.next_report(body);
      auto parsed = parse_pingrove_payload(body);
      ASSERT_TRUE(parsed) << parsed.error() << "\n" << body;
      ASSERT_TRUE(std::holds_alternative<ClientPayload>(*parsed)) << body;
      const auto& [tag, r] = std::get<ClientPayload>(*parsed);
      EXPECT_EQ(tag, "probe-client-000");
      EXPECT_LE(body.size(), 1024u) << "over the collector's body limit";
      // Timestamps must rise strictly across restarts too, since previous_time is never reset.
      EXPECT_GT(r.timestamp, previous_time);
      if (!percentiles) {
        EXPECT_EQ(r.rtt_p50_ns + r.rtt_p90_ns + r.rtt_p95_ns + r.rtt_p99_ns, 0u);
      }
      // Rising uptime means the same process, so cumulative counters may not fall. The i > 0 guard
      // skips the default-constructed previous on the first report.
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
      // Final reports and reports with nothing received are left out of the RTT ordering check.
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
    // Counters are compared only while uptime grows, within one process; packets_sent not
    // exceeding packets_received is checked on every report, restarts included.
    if (r.uptime_ms > previous.uptime_ms) {
      EXPECT_GE(r.packets_received, previous.packets_received);
      EXPECT_GE(r.packets_sent, previous.packets_sent);
    }
    EXPECT_LE(r.packets_sent, r.packets_received);
    previous = r;
  }
}

TEST(LoadgenSenders, TimestampsMatchTheServiceFormat) {
  // Covers the epoch itself, a fractional second (1.5 s), nanoseconds past start_2024, one day
  // before the epoch (a negative value) and one further instant. The loadgen writer must match the
  // service's nanos_to_rfc3339 text exactly.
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
  // An empty histogram reports 0 for any percentile.
  EXPECT_EQ(h.percentile(0.5), 0u);
  // The 100,000 values are spread evenly, so the q-quantile is exactly q times 100 ms.
  for (std::uint64_t v = 1; v <= 100'000; ++v) h.record(v * 1'000);  // 1 µs .. 100 ms
  EXPECT_EQ(h.count(), 100'000u);
  EXPECT_EQ(h.max(), 100'000'000u);
  // Each estimate may round up by at most 1% but never down. For q = 0.5 the exact 50,000,000 ns
  // allows 50,000,000 to 50,500,000; q = 0.00001 picks the first value, 1,000 ns.
  for (const auto& [q, exact] : std::vector<std::pair<double, double>>{
           {0.5, 50'000'000}, {0.9, 90'000'000}, {0.99, 99'000'000}, {0.00001, 1'000}}) {
    const auto p = static_cast<double>(h.percentile(q));
    EXPECT_GE(p, exact) << q;
    EXPECT_LE(p, exact * 1.01) << q;
  }
  // The top quantile is the exact maximum, not a bucket bound.
  EXPECT_EQ(h.percentile(1.0), 100'000'000u);

  LatencyHistogram other;
  other.record(5);
  other.record(1'000'000'000'000);
  // Merging adds the other histogram's counts and extremes: 100,000 + 2 samples, the new maximum
  // of 10^12 ns, and percentile(0.0) returning the new exact minimum, 5.
  h.merge(other);
  EXPECT_EQ(h.count(), 100'002u);
  EXPECT_EQ(h.max(), 1'000'000'000'000u);
  EXPECT_EQ(h.percentile(0.0), 5u);
}

// Feeds a response in pieces of every size, so that each boundary (inside the
// head's end, a chunk-size line, a chunk's CRLF) falls between two reads.
struct Framing {
  // Label printed with each failure.
  const char* name;
  std::string response;
  int status;
  // Expected count of body bytes, not their content: 5 + 26 = 31 for the chunked case.
  std::uint64_t body;
  // Whether the parser should report that the connection ends after this response.
  bool closes;
};

TEST(LoadgenResponseParser, FramingsSplitAtEveryPoint) {
  // The 1A chunk is 26 bytes, and both the chunk extension ";x=y" and the trailer line must be
  // skipped. The close case gets closes from its Connection header even though its length is zero.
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
    // Tries every piece size from 1 byte to the whole response, so each byte boundary is a split
    // point in some run.
    for (std::size_t piece = 1; piece <= c.response.size(); ++piece) {
      ResponseParser parser;
      auto state = ResponseParser::State::NeedMore;
      std::size_t at = 0;
      while (at < c.response.size()) {
        std::size_t used = 0;
        // The last piece may be shorter than piece.
        const std::size_t n = std::min(piece, c.response.size() - at);
        state = parser.feed(c.response.data() + at, n, used);
        ASSERT_NE(state, ResponseParser::State::Error) << c.name << " piece " << piece;
        // Only the bytes the parser consumed count; on Done it may leave some unused.
        at += used;
        if (state == ResponseParser::State::Done) break;
        // Until Done, the parser must take every byte offered, never leaving a remainder to feed
        // again.
        ASSERT_EQ(used, n) << c.name;
      }
      EXPECT_EQ(state, ResponseParser::State::Done) << c.name << " piece " << piece;
      // Done must come exactly at the end. In the interim case, the 100 Continue response is
      // skipped and the 200 after it is reported.
      EXPECT_EQ(at, c.response.size()) << c.name << " piece " << piece;
      EXPECT_EQ(parser.status(), c.status) << c.name;
      EXPECT_EQ(parser.body_bytes(), c.body) << c.name;
      EXPECT_EQ(parser.closes(), c.closes) << c.name;
    }
  }
}

TEST(LoadgenResponseParser, BodyUntilCloseAndGarbage) {
  ResponseParser parser;
  // HTTP/1.0 with no length means the body runs to connection close, so feed cannot finish on its
  // own. finish() ends it with the 10 bytes of "some bytes".
  const std::string head = "HTTP/1.0 200 OK\r\n\r\nsome bytes";
  std::size_t used = 0;
  EXPECT_EQ(parser.feed(head.data(), head.size(), used), ResponseParser::State::NeedMore);
  EXPECT_EQ(parser.finish(), ResponseParser::State::Done);
  EXPECT_EQ(parser.body_bytes(), 10u);
  EXPECT_TRUE(parser.closes());

  // reset() makes the same parser ready for a new response.
  parser.reset();
  // Only 3 of the 9 announced bytes arrive before finish().
  const std::string short_body = "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc";
  EXPECT_EQ(parser.feed(short_body.data(), short_body.size(), used),
            ResponseParser::State::NeedMore);
  EXPECT_EQ(parser.finish(), ResponseParser::State::Error) << "a cut body is a failure";

  parser.reset();
  // A status line that is not HTTP is rejected on the first feed.
  const std::string garbage = "SSH-2.0-OpenSSH\r\n\r\n";
  EXPECT_EQ(parser.feed(garbage.data(), garbage.size(), used), ResponseParser::State::Error);
}

TEST(LoadgenRequests, PostCarriesLengthTypeAndCredentials) {
  // Padding: 2 input bytes give one '=', and 1 byte gives two.
  EXPECT_EQ(encode_base64("pingrove:probekeyzero"), "cGluZ3JvdmU6cHJvYmVrZXl6ZXJv");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_EQ(encode_base64("a"), "YQ==");
  RequestHead head{"127.0.0.1:3000", "Basic YWI="};
  std::string out;
  // Header names come out lower-case, and content-length counts the 7 bytes of {"a":1}.
  write_post(out, head, "/api/v1/collect", "{\"a\":1}");
  EXPECT_EQ(out,
            "POST /api/v1/collect HTTP/1.1\r\nhost: 127.0.0.1:3000\r\nauthorization: Basic YWI=\r\n"
            "content-type: application/json\r\ncontent-length: 7\r\n\r\n{\"a\":1}");
  // Reuses out: the expectation shows write_get replaces its contents rather than appending. An
  // empty authorization leaves that header out.
  write_get(out, RequestHead{"h:1", ""}, "/api/v1/latest?type=client&tag=x");
  EXPECT_EQ(out, "GET /api/v1/latest?type=client&tag=x HTTP/1.1\r\nhost: h:1\r\n\r\n");
}

// Without --sources every connection carries every sender, in one fixed order,
// and --per-sender stops each one after its share.
TEST(LoadgenSenderTurns, OneGroupTakesTurnsInOrder) {
  // 5 senders, no source addresses, and 2 posts each.
  SenderTurns turns(5, {}, {}, 2);
  EXPECT_EQ(turns.groups(), 1u);
  // With one group, every connection, whatever its index, belongs to group 0.
  EXPECT_EQ(turns.group_of_connection(7), 0u);
  std::vector<std::size_t> order;
  // The predicate says whether a group has a free connection. An empty result ends the loop once
  // every sender has posted its share.
  while (const auto turn = turns.next([](std::size_t) { return true; })) {
    EXPECT_EQ(turn->group, 0u);
    order.push_back(turn->sender);
  }
  // Round robin: 5 senders times 2 posts gives 10 turns.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
  EXPECT_EQ(turns.unfinished(), 0u);
}

// With --sources every report of a sender goes out on a connection of its own
// address, whether connections are always free (a paced run) or come back one
// at a time in the order they were sent (flat out); paced, every sender posts
// equally often, flat out the senders of one address do.
TEST(LoadgenSenderTurns, SendersKeepTheirAddressAndTheirShare) {
  // Addresses in no regular order, used by 6, 4 and 3 senders.
  const std::vector<std::size_t> sender_sources = {2, 0, 2, 1, 0, 2, 2, 1, 0, 2, 1, 2, 0};
  // Sources 2, 0 and 1 have 6, 4 and 3 senders, and the expected deal gives them 3, 2 and 1 of the
  // 6 connections.
  constexpr std::size_t senders = 13, connections = 6;
  const auto connection_sources = deal_connections(sender_sources, connections);
  ASSERT_EQ(connection_sources.size(), connections);
  for (const auto& [source, dealt] :
       std::vector<std::pair<std::size_t, long>>{{2, 3}, {0, 2}, {1, 1}}) {
    EXPECT_EQ(std::count(connection_sources.begin(), connection_sources.end(), source), dealt)
        << source;
  }

  // Paced, a connection is free again at once. Flat out, used connections queue in busy, and when
  // no group has a free one, the oldest comes back first.
  for (const bool paced : {true, false}) {
    SenderTurns turns(senders, sender_sources, connection_sources, 0);
    std::vector<std::vector<std::size_t>> idle(turns.groups());
    // Each connection starts idle in the group of its address.
    for (std::size_t c = 0; c < connections; ++c) idle[turns.group_of_connection(c)].push_back(c);
    std::deque<std::size_t> busy;
    std::vector<int> posts(senders, 0);
    // 520 turns, which is 40 per sender if shared evenly.
    for (int n = 0; n < 13 * 40; ++n) {
      if (!paced && std::all_of(idle.begin(), idle.end(), [](auto& g) { return g.empty(); })) {
        idle[turns.group_of_connection(busy.front())].push_back(busy.front());
        busy.pop_front();
      }
      const auto turn = turns.next([&](std::size_t g) { return !idle[g].empty(); });
      ASSERT_TRUE(turn);
      const std::size_t c = idle[turn->group].back();
      idle[turn->group].pop_back();
      // The connection taken must leave from the sender's own address.
      ASSERT_EQ(connection_sources[c], sender_sources[turn->sender]) << "sender " << turn->sender;
      ++posts[turn->sender];
      if (paced) {
        idle[turn->group].push_back(c);
      } else {
        busy.push_back(c);
      }
    }
    for (std::size_t k = 0; k < senders; ++k) {
      if (paced) {
        // Only paced runs promise every sender exactly 40 posts.
        EXPECT_EQ(posts[k], 40) << k;
      }
      for (std::size_t j = 0; j < senders; ++j) {
        if (sender_sources[j] == sender_sources[k]) {
          // Senders sharing an address may differ by at most one post.
          EXPECT_LE(posts[k] - posts[j], 1) << k << " " << j;
        }
      }
    }
  }
}

// A connection whose senders have all posted their --per-sender share takes
// none of another address's; a thread with fewer connections than addresses
// cannot be dealt.
TEST(LoadgenSenderTurns, FinishedAddressesRestAndTooFewConnectionsAreRefused) {
  // Sender 0 uses address 1, and senders 1 and 2 use address 0. Two connections give each address
  // one, with connection 0 going to address 1.
  const std::vector<std::size_t> sender_sources = {1, 0, 0};
  const auto connection_sources = deal_connections(sender_sources, 2);
  ASSERT_EQ(connection_sources, (std::vector<std::size_t>{1, 0}));
  // Each sender posts once.
  SenderTurns turns(3, sender_sources, connection_sources, 1);
  const std::size_t a = turns.group_of_connection(0), b = turns.group_of_connection(1);
  ASSERT_NE(a, b);
  auto only = [](std::size_t group) { return [group](std::size_t g) { return g == group; }; };
  EXPECT_EQ(turns.next(only(a))->sender, 0u);
  // Group a has finished its only sender and gets nothing, even though group b still has senders
  // to serve.
  EXPECT_FALSE(turns.next(only(a)));
  EXPECT_EQ(turns.next(only(b))->sender, 1u);
  EXPECT_EQ(turns.next(only(b))->sender, 2u);
  // With every share posted, no turn is left for any group.
  EXPECT_FALSE(turns.next([](std::size_t) { return true; }));
  EXPECT_EQ(turns.unfinished(), 0u);

  // Three addresses cannot share two connections, so the deal comes back empty.
  EXPECT_TRUE(deal_connections({0, 1, 2, 0}, 2).empty());
}

std::string dotted(in_addr address) {
  char text[INET_ADDRSTRLEN];
  // inet_ntop writes into the local buffer and returns it; the std::string copy is made before the
  // buffer goes out of scope.
  return ::inet_ntop(AF_INET, &address, text, sizeof text);
}

// Each connection leaves from its source address, as the server sees it.
TEST(LoadgenSources, ConnectionsLeaveFromTheirSourceAddress) {
  EXPECT_EQ(dotted(source_address(0)), "127.0.0.2");
  EXPECT_EQ(dotted(source_address(max_sources - 1)), "127.0.0.255");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Bound with port 0 so the kernel picks one; getsockname below reads it back.
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::string port = std::to_string(ntohs(local.sin_port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host only, so no name lookup takes place.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* server = nullptr;
  ASSERT_EQ(::getaddrinfo("127.0.0.1", port.c_str(), &hints, &server), 0);

  // With no source, the connection leaves from the default loopback address 127.0.0.1.
  const std::vector<std::pair<std::optional<in_addr>, std::string>> cases = {
      {std::nullopt, "127.0.0.1"},
      {source_address(0), "127.0.0.2"},
      {source_address(max_sources - 1), "127.0.0.255"}};
  for (const auto& [source, expected] : cases) {
    const int fd = open_connection(server, source);
    ASSERT_GE(fd, 0) << expected;
    sockaddr_in peer{};
    length = sizeof peer;
    // The accepted peer address shows which source address the connection used.
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(dotted(peer.sin_addr), expected);
    ::close(accepted);
    ::close(fd);
  }
  ::freeaddrinfo(server);

  // A loopback source address cannot reach an IPv6 server: not tried.
  addrinfo* v6 = nullptr;
  ASSERT_EQ(::getaddrinfo("::1", port.c_str(), &hints, &v6), 0);
  // An IPv4 source with an IPv6 server address gives -1 rather than a connection.
  EXPECT_EQ(open_connection(v6, source_address(0)), -1);
  ::freeaddrinfo(v6);
  ::close(listener);
}

}  // namespace
}  // namespace kestrune::loadgen
