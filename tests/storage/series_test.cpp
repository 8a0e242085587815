// Series buckets and the overview's newest stretch, straight on a ring buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "storage/series.hpp"

namespace kestrune::storage {
namespace {

constexpr std::int64_t s = 1'000'000'000;  // one second in nanoseconds

// Builds a client record from only the fields these tests read: the timestamp for placement, the
// uptime that decides whether a pair is a restart, and the two counters whose deltas are checked.
ClientStats client(std::int64_t timestamp, std::uint64_t uptime_ms, std::uint64_t sent = 0,
                   std::uint64_t lost = 0) {
  ClientStats r;
  r.timestamp = timestamp;
  r.uptime_ms = uptime_ms;
  r.sent = sent;
  r.lost = lost;
  return r;
}

// The default capacity of 64 is larger than every record list given here, so nothing is
// overwritten and sequences start at 0.
template <class T>
RingBuffer<T> buffer_of(const std::vector<T>& records, std::size_t capacity = 64) {
  RingBuffer<T> buffer(capacity);
  for (const T& r : records) buffer.push(r);
  return buffer;
}

std::vector<std::uint64_t> counts(const Series<ClientStats>& series) {
  std::vector<std::uint64_t> out;
  for (const auto& b : series.buckets) out.push_back(b.records);
  return out;
}

struct LayoutCase {
  const char* name;
  std::vector<std::int64_t> timestamps;  // one record each, uptime growing
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::size_t points;
  std::int64_t want_from;
  std::int64_t want_to;
  // The width is kept in 128 bits because the whole int64 clock spans 2^64 ns, which fits neither
  // int64 nor uint64.
  unsigned __int128 want_width;
  std::vector<std::uint64_t> want_counts;  // empty: no buckets
};

// Where the range, the bucket width and every record land.
TEST(Series, RangeBucketsAndPlacement) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Example of the widths: in "the whole clock in two" the 2^64 ns span halves to 2^63 ns, which
  // rounds up to 9'223'372'037 s; the first bucket then reaches past min by about 145 ms beyond
  // zero, so min, -1 and 0 land in it and only max in the second, giving {3, 1}.
  const std::vector<LayoutCase> cases = {
      {"one record is one bucket of 1 ns", {5 * s}, {}, {}, 1000, 5 * s, 5 * s, 1, {1}},
      {"more points than records leaves empty buckets",
       {0, 1, 2, 3},
       {},
       {},
       8,
       0,
       3,
       1,
       {1, 1, 1, 1}},
      {"a silent stretch is a run of empty buckets",
       {0, 1 * s, 2 * s, 9 * s, 10 * s},
       0,
       11 * s - 1,
       11,
       0,
       11 * s - 1,
       s,
       {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"given bounds are the range even where nothing lies",
       {5 * s},
       0,
       9 * s,
       3,
       0,
       9 * s,
       4 * s,  // 3 s + 1 ns, in whole seconds
       {0, 1, 0}},
      {"a range with no records still has its buckets",
       {5 * s},
       6 * s,
       7 * s,
       2,
       6 * s,
       7 * s,
       501'000'000,  // in whole milliseconds
       {0, 0}},
      {"an open end with nothing after the start has none", {5 * s}, 6 * s, {}, 2, 0, 0, 0, {}},
      {"an open start ends at the bound", {1, 2, 9}, {}, 5, 5, 1, 5, 1, {1, 1, 0, 0, 0}},
      {"timestamps out of order: the extent is the smallest to the largest",
       {5, 1, 9},
       {},
       {},
       9,
       1,
       9,
       1,
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"a newest record that is not the latest timestamp widens the first guess",
       {0, 4, 6, 3},
       1,
       {},
       100,
       1,
       6,
       1,
       {0, 0, 1, 1, 0, 1}},
      {"the whole clock in one bucket",
       {min, max},
       {},
       {},
       1,
       min,
       max,
       static_cast<unsigned __int128>(18'446'744'074) * s,  // 2^64 ns in whole seconds
       {2}},
      {"the whole clock in two",
       {min, -1, 0, max},
       {},
       {},
       2,
       min,
       max,
       static_cast<unsigned __int128>(9'223'372'037) * s,
       {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ClientStats> records;
    for (std::size_t i = 0; i < c.timestamps.size(); ++i) {
      // Uptime grows by 1000 per record, so no pair in these layouts counts as a restart.
      records.push_back(client(c.timestamps[i], 1000 * (i + 1)));
    }
    const auto series = make_series(buffer_of(records), c.from, c.to, c.points);
    EXPECT_EQ(counts(series), c.want_counts);
    // With no buckets expected, from, to and width carry no meaning and are not checked.
    if (c.want_counts.empty()) continue;
    EXPECT_EQ(series.from, c.want_from);
    EXPECT_EQ(series.to, c.want_to);
    EXPECT_TRUE(series.bucket_ns == c.want_width);
    // Rounding the width up can leave fewer buckets than points, never more.
    EXPECT_LE(series.buckets.size(), c.points);
  }
}

TEST(Series, EmptyBufferHasNoBucketsUnlessBothBoundsAreGiven) {
  const RingBuffer<ClientStats> empty(4);
  // Without records and without an end bound there is no extent to cut into buckets.
  EXPECT_TRUE(make_series(empty, {}, {}, 10).buckets.empty());
  EXPECT_TRUE(make_series(empty, 0, {}, 10).buckets.empty());
  // Both bounds make the range 0..9, ten nanoseconds, so ten points give ten 1 ns buckets.
  EXPECT_EQ(make_series(empty, 0, 9, 10).buckets.size(), 10u);
}

// Deltas follow the window totals' rule, restarts are counted where they
// happen, and a record's delta goes into its own bucket even when its
// predecessor lies before the range.
TEST(Series, DeltasSkipRestartsAndCountInTheLaterRecordsBucket) {
  // Uptime falling from 2000 to 500 marks the third record as a restart; the fourth then adds 9 -
  // 5 = 4 sent and 4 - 0 = 4 lost against it.
  const auto buffer = buffer_of(std::vector<ClientStats>{
      client(0 * s, 1000, 10, 1), client(1 * s, 2000, 20, 3),  // +10 sent, +2 lost
      client(2 * s, 500, 5, 0),                                // restart: nothing added
      client(3 * s, 1500, 9, 4),                               // +4 sent, +4 lost
  });
  const auto whole = make_series(buffer, {}, {}, 1);
  ASSERT_EQ(whole.buckets.size(), 1u);
  EXPECT_EQ(whole.buckets[0].records, 4u);
  EXPECT_EQ(whole.buckets[0].restarts, 1u);
  EXPECT_EQ(whole.buckets[0].deltas.sent, 14u);
  EXPECT_EQ(whole.buckets[0].deltas.lost, 6u);

  // From and to are both 1 s, so only the second record lies in range, yet its delta is taken
  // against the record at 0 s outside it.
  const auto later = make_series(buffer, 1 * s, 1 * s, 1);  // one instant
  ASSERT_EQ(later.buckets.size(), 1u);
  EXPECT_EQ(later.buckets[0].records, 1u);
  EXPECT_EQ(later.buckets[0].deltas.sent, 10u);  // since the record before the range
  EXPECT_EQ(later.buckets[0].restarts, 0u);
}

// A gauge of 0 means no data, so it is left out of minima and means rather than pulling them down.
TEST(Series, GaugesTakeExtremesAndMeansWithoutZeros) {
  ClientStats a = client(0, 1000);
  a.rtt_min_ns = 40;
  a.rtt_max_ns = 900;
  a.rtt_p50_ns = 100;
  a.rtt_p99_ns = 0;  // no data
  ClientStats b = client(1, 2000);
  b.rtt_min_ns = 0;  // no data: not a minimum of 0
  b.rtt_max_ns = 300;
  b.rtt_p50_ns = 201;
  ClientStats silent = client(5, 3000);  // all gauges 0
  // The range 0..5 is 6 ns, so two points make 3 ns buckets: a and b fall in the first, silent in
  // the second.
  const auto series = make_series(buffer_of(std::vector{a, b, silent}), {}, {}, 2);
  ASSERT_EQ(series.buckets.size(), 2u);  // [0, 2], [3, 5]
  const RttGauges& g = series.buckets[0].gauges;
  EXPECT_EQ(g.min, 40u);
  EXPECT_EQ(g.max, 900u);
  EXPECT_EQ(g.p50.value(), 151u);  // 150.5 rounds up
  EXPECT_EQ(g.p99.value(), std::nullopt);
  EXPECT_EQ(series.buckets[1].records, 1u);
  EXPECT_EQ(series.buckets[1].gauges, RttGauges{});
}

// Whatever the records, the buckets of the whole buffer add up to its window
// totals, its record count and its restarts.
TEST(Series, WholeBufferBucketsAddUpToTheTotals) {
  // A fixed seed makes every round reproducible from its round number.
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t capacity = 1 + random() % 12;
    RingBuffer<ServerStats> buffer(capacity);
    const int inserts = static_cast<int>(random() % 30);
    std::uint64_t uptime = 0;
    std::uint64_t received = 0;
    for (int i = 0; i < inserts; ++i) {
      ServerStats r;
      const bool restart = random() % 5 == 0;
      // Outside a restart, uptime grows by 1 to 3; a restart value of 0 to 2 may still not fall
      // below the previous one, and the reference walk below then counts no restart, by the same
      // rule as the series.
      uptime = restart ? random() % 3 : uptime + 1 + random() % 3;
      received = restart ? random() % 4 : received + random() % 10;
      r.uptime_ms = uptime;
      r.packets_received = received;
      // Timestamps in [-20, 19] come in any order and repeat, so buckets get records out of order
      // and share instants.
      r.timestamp = static_cast<std::int64_t>(random() % 40) - 20;  // any order
      buffer.push(r);
    }
    ServerStatsTotals totals;
    std::uint64_t restarts = 0;
    // The reference walk pairs each held record with its predecessor by sequence; with capacity 1
    // to 12 and up to 29 inserts, overwritten records are gone and the oldest held one has no
    // predecessor.
    for (std::uint64_t q = buffer.oldest_sequence() + 1; q < buffer.next_sequence(); ++q) {
      const ServerStats& before = buffer.at(q - 1);
      const ServerStats& after = buffer.at(q);
      if (before.uptime_ms < after.uptime_ms) {
        totals = add_delta(totals, delta_to(after, before));
      } else {
        ++restarts;
      }
    }
    // From 1 to 50 points, so some rounds have more buckets than records and some only one.
    const std::size_t points = 1 + random() % 50;
    const auto series = make_series(buffer, {}, {}, points);
    ServerStatsTotals summed;
    std::uint64_t records = 0;
    std::uint64_t summed_restarts = 0;
    for (const auto& bucket : series.buckets) {
      summed = add_delta(summed, bucket.deltas);
      records += bucket.records;
      summed_restarts += bucket.restarts;
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(summed, totals);
    EXPECT_EQ(records, buffer.count());
    EXPECT_EQ(summed_restarts, restarts);
    EXPECT_LE(series.buckets.size(), points);
  }
}

TEST(Overview, NewestStretchWithItsDeltasSpacingAndSparkline) {
  const auto buffer = buffer_of(std::vector<ClientStats>{
      client(0 * s, 1000, 100, 0), client(7 * s, 2000, 110, 1),  // before the 2 s window
      client(8 * s, 3000, 120, 1),                               // the stretch starts here
      client(9 * s, 100, 5, 0),                                  // restart
      client(10 * s, 1100, 15, 2),                               // newest
  });
  // The window reaches 2 s back from the newest record at 10 s, so the records at 8 s, 9 s and 10
  // s count; of their two pairs the restart adds nothing and the last adds 15 - 5 sent and 2 - 0
  // lost.
  const auto overview = make_overview(buffer, 2 * s);
  // Five records pushed from sequence 0 make the newest sequence 4.
  EXPECT_EQ(overview.latest.sequence, 4u);
  EXPECT_EQ(overview.latest.data.timestamp, 10 * s);
  EXPECT_EQ(overview.window_records, 3u);
  EXPECT_EQ(overview.window.sent, 10u);  // only the pair after the restart
  EXPECT_EQ(overview.window.lost, 2u);
  // The spacing is one second here even though the restart pair is in the stretch.
  EXPECT_EQ(overview.interval_ns, s);
  EXPECT_EQ(overview.sparkline.size(), Overview<ClientStats>::sparkline_points);
}

TEST(Overview, StopsAtTheFirstOlderRecordAndKeepsLaterClocksInTheLastBucket) {
  ClientStats old = client(1 * s, 1000);
  ClientStats ahead = client(50 * s, 2000);  // a clock that later went back
  ahead.rtt_p50_ns = 70;
  ClientStats older = client(2 * s, 3000);
  ClientStats newest = client(10 * s, 4000);
  newest.rtt_p50_ns = 30;
  const auto overview = make_overview(buffer_of(std::vector{old, ahead, older, newest}), 5 * s);
  // The cutoff is 10 s - 5 s = 5 s; walking back from the newest, the record stamped 2 s is older,
  // so the walk stops before ahead at 50 s is reached and one record gives no spacing.
  EXPECT_EQ(overview.window_records, 1u);  // the walk ends at the record stamped 2 s
  EXPECT_EQ(overview.interval_ns, std::nullopt);
  EXPECT_EQ(overview.sparkline.back(), 30u);

  // With 8 s the cutoff is 2 s, so the walk takes all three; ahead, stamped after the newest, is
  // kept in the last bucket with it.
  const auto wide = make_overview(buffer_of(std::vector{older, ahead, newest}), 8 * s);
  EXPECT_EQ(wide.window_records, 3u);
  EXPECT_EQ(wide.sparkline.back(), 50u);            // the mean of 70 and 30
  EXPECT_EQ(wide.sparkline.front(), std::nullopt);  // the 2 s record: no gauge
}

TEST(Overview, ServersSparkTheirReceivedPackets) {
  std::vector<ServerStats> records(3);
  for (int i = 0; i < 3; ++i) {
    records[i].timestamp = i * s;
    records[i].uptime_ms = 1000 * (i + 1);
    // Received goes 0, 10, 40, so the two pairs add 10 and 30.
    records[i].packets_received = 10 * i * i;  // +10, +30
  }
  const auto overview = make_overview(buffer_of(records), 2 * s);
  EXPECT_EQ(overview.window.packets_received, 40u);
  // The oldest record in the stretch yields a point of 0, not an empty one, because it is a record
  // with nothing before it.
  EXPECT_EQ(overview.sparkline.front(), 0u);  // a record, nothing received before it
  EXPECT_EQ(overview.sparkline.back(), 30u);
  // Missing points count as 0, so the sparkline's values add up to the window total of 40.
  const std::uint64_t spread =
      std::accumulate(overview.sparkline.begin(), overview.sparkline.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const auto& v) { return sum + v.value_or(0); });
  EXPECT_EQ(spread, 40u);
}

}  // namespace
}  // namespace kestrune::storage
