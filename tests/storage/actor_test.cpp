/*
 * Exercises RingBuffer, a fixed-capacity store that numbers each pushed record with a rising
 * sequence and evicts the oldest record once full. It also covers the buffer's queries: newest or
 * oldest n, dump, an anchored sequence range, a time window with an optional event filter, and
 * counter changes between neighbouring records. Hand-written cases trace small buffers by number.
 * A deque-based Model then reimplements every query and is compared with the buffer after each
 * push of random data. Each query returns records in ascending sequence order in either direction;
 * the direction only decides which end the limit counts from.
 */
#include "storage/actor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "models.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::storage;
using testing::ElementsAre;

constexpr auto Forward = QueryDirection::Forward;
constexpr auto Backward = QueryDirection::Backward;
// Passed as an anchor or a limit to show that the largest values clamp instead of overflowing.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Sets only the timestamp, uptime, lost counter and event, which are the fields the queries here
// read.
ClientStats client(std::int64_t timestamp, std::uint64_t uptime_ms = 0, std::uint64_t lost = 0,
                   EventKind event = EventKind::Stats) {
  ClientStats r;
  r.timestamp = timestamp;
  r.uptime_ms = uptime_ms;
  r.lost = lost;
  r.event = event;
  return r;
}

// Reduces query results to their sequence numbers, so expectations can be written as plain number
// lists.
template <class T>
std::vector<std::uint64_t> sequences(const std::vector<Record<T>>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

// Pairs the sequence of the record on which a change was seen with the delta from its predecessor.
template <class T>
std::vector<std::pair<std::uint64_t, std::uint64_t>> matches(
    const std::vector<ChangeMatch<T>>& found) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& m : found) out.emplace_back(m.record.sequence, m.delta);
  return out;
}

// Capacity 3 after five pushes: sequences 2, 3, 4 stored, timestamps 10 × seq.
class FullBuffer : public testing::Test {
 protected:
  // Uptime grows by 100 per push, so every stored neighbour pair is a valid interval.
  FullBuffer() {
    for (std::uint64_t i = 0; i < 5; ++i)
      pushed.push_back(buffer.push(client(static_cast<std::int64_t>(10 * i), 100 * i)));
  }
  RingBuffer<ClientStats> buffer{3};
  // Sequence numbers returned by each push, in push order.
  std::vector<std::uint64_t> pushed;
};

TEST(RingBuffer, NewBufferIsEmptyEverywhere) {
  RingBuffer<ClientStats> buffer(4);
  // BufferMetadata is read here as capacity, oldest sequence, newest sequence, count, oldest
  // timestamp and newest timestamp. An empty buffer reports zero for all of them except the
  // capacity.
  EXPECT_EQ(buffer.metadata(), (BufferMetadata{4, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(buffer.get_newest_n(5).empty());
  EXPECT_TRUE(buffer.get_oldest_n(5).empty());
  EXPECT_TRUE(buffer.dump().empty());
  EXPECT_TRUE(buffer.get_range(0, 5, Forward).empty());
  EXPECT_TRUE(buffer.get_range(0, 5, Backward).empty());
  // Empty braces mean no lower bound, no upper bound and no event filter.
  EXPECT_TRUE(buffer.get_time_range({}, {}, 5, Forward, {}).empty());
  // Arguments are field, minimum delta, from, to, limit and direction.
  EXPECT_TRUE(buffer.find_changes("lost", 0, {}, {}, 5, Forward).empty());
}

TEST(RingBuffer, RejectsZeroCapacity) {
  EXPECT_THROW(RingBuffer<ClientStats>(0), std::invalid_argument);
}

// Sequences keep counting across evictions, so the first stored record after five pushes into
// three slots is sequence 2 and not 0.
TEST_F(FullBuffer, EvictsTheOldestAndKeepsNumbering) {
  EXPECT_THAT(pushed, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(sequences(buffer.dump()), ElementsAre(2, 3, 4));
  EXPECT_EQ(buffer.dump()[0].data.timestamp, 20);
  // Capacity 3, sequences 2 to 4, three records, timestamps 20 to 40.
  EXPECT_EQ(buffer.metadata(), (BufferMetadata{3, 2, 4, 3, 20, 40}));
}

TEST_F(FullBuffer, NewestAndOldestAreAscending) {
  EXPECT_THAT(sequences(buffer.get_newest_n(10)), ElementsAre(2, 3, 4));
  // The newest two are 3 and 4, still listed oldest first.
  EXPECT_THAT(sequences(buffer.get_newest_n(2)), ElementsAre(3, 4));
  EXPECT_TRUE(buffer.get_newest_n(0).empty());
  EXPECT_THAT(sequences(buffer.get_oldest_n(2)), ElementsAre(2, 3));
  EXPECT_THAT(sequences(buffer.get_oldest_n(10)), ElementsAre(2, 3, 4));
  EXPECT_TRUE(buffer.get_oldest_n(0).empty());
}

// The anchor is clamped into the stored span [2, 4], and up to limit records are taken from it in
// the direction. Example: anchor 9 going backward with limit 2 clamps to 4, takes 4 and 3, and
// returns {3, 4}. Anchor 0 going backward clamps to 2, which leaves only {2}.
TEST_F(FullBuffer, RangeClampsTheAnchorIntoTheStoredSpan) {
  struct Case {
    std::uint64_t anchor;
    std::size_t limit;
    QueryDirection direction;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {0, 2, Forward, {2, 3}},
      {9, 2, Backward, {3, 4}},
      {3, 10, Backward, {2, 3}},
      {3, 1, Forward, {3}},
      {3, 10, Forward, {3, 4}},
      {9, 5, Forward, {4}},
      {0, 5, Backward, {2}},
      {u64_max, 1, Backward, {4}},
      {u64_max, 9, Backward, {2, 3, 4}},
      {4, u64_max, Backward, {2, 3, 4}},
      {2, 0, Forward, {}},
  };
  // The streamed text names the failing case, because the loop shares one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(sequences(buffer.get_range(c.anchor, c.limit, c.direction)), c.expected)
        << "anchor " << c.anchor << " limit " << c.limit << " " << direction_name(c.direction);
}

TEST(RingBuffer, TimeRangeBoundsAreInclusiveAndLimitCountsFromTheDirection) {
  RingBuffer<ClientStats> buffer(10);
  // These five pushes get sequences 0 to 4; the timestamp 20 appears at sequences 1, 2 and 4.
  for (std::int64_t ts : {10, 20, 20, 30, 20}) buffer.push(client(ts));
  EXPECT_THAT(sequences(buffer.get_time_range(20, 20, 10, Forward, {})), ElementsAre(1, 2, 4));
  EXPECT_THAT(sequences(buffer.get_time_range(20, 20, 1, Forward, {})), ElementsAre(1));
  EXPECT_THAT(sequences(buffer.get_time_range(20, 20, 1, Backward, {})), ElementsAre(4));
  // Backward with limit 2 picks 4 and then 2 from the matches 1, 2 and 4, and returns them
  // ascending.
  EXPECT_THAT(sequences(buffer.get_time_range(20, 20, 2, Backward, {})), ElementsAre(2, 4));
  EXPECT_THAT(sequences(buffer.get_time_range(10, 10, 5, Forward, {})), ElementsAre(0));
  EXPECT_THAT(sequences(buffer.get_time_range(21, {}, 5, Forward, {})), ElementsAre(3));
  EXPECT_THAT(sequences(buffer.get_time_range({}, 19, 5, Backward, {})), ElementsAre(0));
  EXPECT_THAT(sequences(buffer.get_time_range({}, {}, 5, Forward, {})), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(buffer.get_time_range(31, {}, 5, Forward, {}).empty());
  // A lower bound above the upper bound matches nothing, and so does a zero limit.
  EXPECT_TRUE(buffer.get_time_range(25, 15, 5, Forward, {}).empty());
  EXPECT_TRUE(buffer.get_time_range({}, {}, 0, Forward, {}).empty());
}

// Each record's timestamp is tested on its own, so unsorted timestamps still match. The window
// [10, 45] keeps 10, 40 and 45 at sequences 1, 2 and 4, and leaves out 50 and 5.
TEST(RingBuffer, TimestampsSteppingBackwardsStillMatchInSequenceOrder) {
  RingBuffer<ClientStats> buffer(10);
  for (std::int64_t ts : {50, 10, 40, 5, 45}) buffer.push(client(ts));
  EXPECT_THAT(sequences(buffer.get_time_range(10, 45, 10, Forward, {})), ElementsAre(1, 2, 4));
  EXPECT_THAT(sequences(buffer.get_time_range(10, 45, 10, Backward, {})), ElementsAre(1, 2, 4));
}

TEST(RingBuffer, EventFilterMatchesTheExactText) {
  RingBuffer<ServerStats> buffer(10);
  for (EventKind e : {EventKind::Stats, EventKind::Final, EventKind::Stats, EventKind::Final}) {
    ServerStats r;
    r.event = e;
    buffer.push(r);
  }
  // The filter compares the event's text exactly, so "Stats", an empty string and a trailing space
  // all miss.
  EXPECT_THAT(sequences(buffer.get_time_range({}, {}, 10, Forward, "stats")), ElementsAre(0, 2));
  EXPECT_THAT(sequences(buffer.get_time_range({}, {}, 10, Forward, "final")), ElementsAre(1, 3));
  EXPECT_THAT(sequences(buffer.get_time_range({}, {}, 1, Backward, "stats")), ElementsAre(2));
  for (const char* other : {"Stats", "", "final "})
    EXPECT_TRUE(buffer.get_time_range({}, {}, 10, Forward, other).empty()) << other;
}

TEST(RingBuffer, ChangesMatchNeighbourDeltasAtOrAboveTheMinimum) {
  RingBuffer<ClientStats> buffer(10);
  std::uint64_t uptime = 1000;
  // Uptimes run 2000, 3000, 4000, 5000, so every neighbour pair is an interval. The lost deltas
  // are 5 at sequence 1, 0 at sequence 2 and 4 at sequence 3.
  for (std::uint64_t lost : {0, 5, 5, 9}) buffer.push(client(0, uptime += 1000, lost));
  EXPECT_THAT(matches(buffer.find_changes("lost", 1, {}, {}, 10, Forward)),
              ElementsAre(std::pair{1u, 5u}, std::pair{3u, 4u}));
  // Limit 1 backward keeps only the newest match.
  EXPECT_THAT(matches(buffer.find_changes("lost", 1, {}, {}, 1, Backward)),
              ElementsAre(std::pair{3u, 4u}));
  EXPECT_THAT(matches(buffer.find_changes("lost", 1, {}, {}, 1, Forward)),
              ElementsAre(std::pair{1u, 5u}));
  EXPECT_THAT(matches(buffer.find_changes("lost", 5, {}, {}, 10, Forward)),
              ElementsAre(std::pair{1u, 5u}));
  // With no minimum every interval matches, the oldest record never does.
  EXPECT_THAT(matches(buffer.find_changes("lost", 0, {}, {}, 10, Backward)),
              ElementsAre(std::pair{1u, 5u}, std::pair{2u, 0u}, std::pair{3u, 4u}));
  // Names that are not counters, or differ in case, give no matches even with a zero minimum.
  for (const char* field : {"too_low", "rtt_avg_ns", "uptime_ms", "packets_sent", "Lost"})
    EXPECT_TRUE(buffer.find_changes(field, 0, {}, {}, 10, Forward).empty()) << field;
}

TEST(RingBuffer, ChangesSkipRestartsAndSaturate) {
  RingBuffer<ClientStats> buffer(10);
  buffer.push(client(0, 9000, 50));
  buffer.push(client(0, 100, 80));  // restart: the counter jumped, but no match
  buffer.push(client(0, 200, 90));  // +10
  buffer.push(client(0, 200, 95));  // equal uptime is no interval either
  buffer.push(client(0, 300, 10));  // the counter went down without a restart: 0
  // Trace: sequence 1 is skipped because its uptime fell. Sequence 2 gives 90 - 80 = 10. Sequence
  // 3 has equal uptime and is skipped. Sequence 4 has lost 10 below 95, which saturates to 0 and
  // still counts at minimum 0.
  EXPECT_THAT(matches(buffer.find_changes("lost", 0, {}, {}, 10, Forward)),
              ElementsAre(std::pair{2u, 10u}, std::pair{4u, 0u}));
  EXPECT_THAT(matches(buffer.find_changes("lost", 1, {}, {}, 10, Forward)),
              ElementsAre(std::pair{2u, 10u}));
}

TEST(RingBuffer, ChangesTestTheWindowOnTheCurrentRecord) {
  RingBuffer<ClientStats> buffer(10);
  for (std::uint64_t i = 0; i < 5; ++i)
    buffer.push(client(static_cast<std::int64_t>(i * 10), i + 1, i * 3));
  // Timestamps are 0 to 40 and lost is 3i. The window [10, 30] keeps sequences 1 to 3, each with
  // delta 3. Sequence 1 still uses its predecessor at timestamp 0, which lies outside the window.
  EXPECT_THAT(matches(buffer.find_changes("lost", 1, 10, 30, 10, Forward)),
              ElementsAre(std::pair{1u, 3u}, std::pair{2u, 3u}, std::pair{3u, 3u}));
  // Only sequence 0 falls in [0, 0], and it has no predecessor.
  EXPECT_THAT(matches(buffer.find_changes("lost", 1, 0, 0, 10, Forward)), ElementsAre());
}

TEST(RingBuffer, OneRecordHasNoChanges) {
  RingBuffer<ClientStats> buffer(1);
  buffer.push(client(1, 1, 1));
  buffer.push(client(2, 2, 9));
  EXPECT_THAT(sequences(buffer.dump()), ElementsAre(1));
  // Capacity 1 holds only sequence 1 with timestamp 2, so there is no neighbour pair and no
  // change.
  EXPECT_EQ(buffer.metadata(), (BufferMetadata{1, 1, 1, 1, 2, 2}));
  EXPECT_TRUE(buffer.find_changes("lost", 0, {}, {}, 10, Forward).empty());
  // Anchor 0 clamps up to the only stored sequence, 1.
  EXPECT_THAT(sequences(buffer.get_range(0, 1, Forward)), ElementsAre(1));
}

TEST(RingBuffer, PushRecordsTheInsertTime) {
  RingBuffer<ClientStats> buffer(2);
  const auto created = buffer.last_insert();
  const auto before = RingBuffer<ClientStats>::Clock::now();
  buffer.push(client(0));
  // The creation time only has to be a recent clock reading; the one-hour slack keeps the check
  // loose.
  EXPECT_GE(created, before - std::chrono::hours(1));
  EXPECT_GE(buffer.last_insert(), before);
  buffer.dump();
  const auto after_push = buffer.last_insert();
  buffer.get_newest_n(1);
  EXPECT_EQ(buffer.last_insert(), after_push);  // reads are not activity
}

// Move construction and move assignment carry the records, the next sequence and the capacity; c's
// own capacity 5 is replaced by 3.
TEST(RingBuffer, MovedBufferKeepsItsRecords) {
  RingBuffer<ClientStats> a(3);
  a.push(client(1));
  RingBuffer<ClientStats> b(std::move(a));
  b.push(client(2));
  RingBuffer<ClientStats> c(5);
  c = std::move(b);
  EXPECT_THAT(sequences(c.dump()), ElementsAre(0, 1));
  EXPECT_EQ(c.capacity(), 3u);
}

// ---------------------------------------------------------------------------
// The buffer against a plain model of the same algorithms over a deque, with
// random contents and queries, across many wrap positions and both slot
// allocation paths (small buffers, and ones large enough to be mapped).

struct Model {
  // Same capacity as the buffer under test.
  std::size_t capacity;
  // Stored records, oldest at the front.
  std::deque<Record<ClientStats>> stored;
  // The sequence the next push hands out; it must equal RingBuffer::push's return value.
  std::uint64_t next = 0;

  // Drops the front before appending once full, mirroring eviction.
  void push(const ClientStats& r) {
    if (stored.size() == capacity) stored.pop_front();
    stored.push_back({next++, r});
  }

  // Reverses for Backward so a walk starts at the direction's end; applying it twice restores
  // ascending order.
  template <class Item>
  static std::vector<Item> directed(std::vector<Item> in, QueryDirection d) {
    if (d == Backward) std::reverse(in.begin(), in.end());
    return in;
  }

  std::vector<Record<ClientStats>> range(std::uint64_t anchor, std::size_t limit,
                                         QueryDirection d) const {
    std::vector<Record<ClientStats>> out;
    if (limit == 0 || stored.empty()) return out;
    // Clamps the anchor into [oldest, newest]. Example: stored 2 to 4 with anchor 9 gives start 4.
    const std::uint64_t start =
        std::min(stored.back().sequence, std::max(anchor, stored.front().sequence));
    // Walks from the direction's end, keeping records on the far side of start until the limit is
    // reached.
    for (const auto& r : directed(std::vector(stored.begin(), stored.end()), d)) {
      const bool on_side = d == Forward ? r.sequence >= start : r.sequence <= start;
      if (on_side && out.size() < limit) out.push_back(r);
    }
    return directed(out, d);
  }

  std::vector<Record<ClientStats>> time_range(std::optional<std::int64_t> from,
                                              std::optional<std::int64_t> to, std::size_t limit,
                                              QueryDirection d,
                                              std::optional<std::string> event) const {
    std::vector<Record<ClientStats>> out;
    for (const auto& r : directed(std::vector(stored.begin(), stored.end()), d)) {
      // Stops once the limit is reached, so the limit counts from the direction's end.
      if (out.size() >= limit) break;
      if (from && r.data.timestamp < *from) continue;
      if (to && r.data.timestamp > *to) continue;
      if (event && *event != event_kind_text(r.data.event)) continue;
      out.push_back(r);
    }
    return directed(out, d);
  }

  std::vector<ChangeMatch<ClientStats>> changes(const std::string& field, std::uint64_t min_delta,
                                                std::optional<std::int64_t> from,
                                                std::optional<std::int64_t> to, std::size_t limit,
                                                QueryDirection d) const {
    std::vector<ChangeMatch<ClientStats>> all;
    // Starts at 1 because the oldest stored record has no predecessor.
    for (std::size_t i = 1; i < stored.size(); ++i) {
      const auto& prev = stored[i - 1].data;
      const auto& cur = stored[i].data;
      // The window is tested on the current record, not on its predecessor.
      if (from && cur.timestamp < *from) continue;
      if (to && cur.timestamp > *to) continue;
      // Falling uptime (a restart) or equal uptime (a stall) is not an interval.
      if (prev.uptime_ms >= cur.uptime_ms) continue;
      // counter_field gives no value for names that are not counters, which skips the pair.
      auto a = counter_field(prev, field);
      auto b = counter_field(cur, field);
      if (!a || !b) continue;
      // A counter that went down without a restart saturates to 0.
      const std::uint64_t delta = *b >= *a ? *b - *a : 0;
      if (delta >= min_delta) all.push_back({stored[i], delta});
    }
    std::vector<ChangeMatch<ClientStats>> out;
    // All matches are collected oldest first; the limit then picks from the direction's end.
    if (limit == 0) return out;
    for (const auto& m : directed(all, d)) {
      out.push_back(m);
      if (out.size() == limit) break;
    }
    return directed(out, d);
  }
};

// After every push this compares the returned sequence, the dump and the metadata with the model.
// It then runs three random queries of every kind, each with its own limit, direction and bounds.
void check_against_model(std::size_t capacity, int pushes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  RingBuffer<ClientStats> buffer(capacity);
  Model model{capacity, {}, 0};
  // Gives a value in [0, n).
  auto small = [&](int n) { return static_cast<std::int64_t>(rng() % n); };
  // Leaves a bound absent about one time in three.
  auto maybe = [&](std::int64_t v) -> std::optional<std::int64_t> {
    return rng() % 3 == 0 ? std::nullopt : std::optional(v);
  };
  // Mixes counter names with names such as too_low that never yield changes.
  const char* fields[] = {"lost", "sent", "too_low", "rtt_p50_ns"};
  // "Stats" differs in case, so it must never match.
  const char* events[] = {"stats", "final", "Stats"};
  std::uint64_t uptime = 0;
  for (int i = 0; i < pushes; ++i) {
    ClientStats r;
    // Timestamps in [-20, 19], unordered and often repeated.
    r.timestamp = small(40) - 20;
    r.event = rng() % 4 == 0 ? EventKind::Final : EventKind::Stats;
    // One record in eight restarts uptime to 0..9; the others add 0..2, so stalls with equal
    // uptime also occur.
    uptime = rng() % 8 == 0 ? rng() % 10 : uptime + rng() % 3;  // restarts and stalls
    r.uptime_ms = uptime;
    r.lost = rng() % 30;
    // One in five sent values sits just below the 64-bit maximum. This gives huge jumps up and
    // saturated drops.
    r.sent = rng() % 5 == 0 ? u64_max - rng() % 3 : rng() % 1000;
    r.too_low = rng();
    ASSERT_EQ(buffer.push(r), model.next);
    model.push(r);

    const std::vector expected_all(model.stored.begin(), model.stored.end());
    ASSERT_EQ(buffer.dump(), expected_all);
    const auto meta = buffer.metadata();
    ASSERT_EQ(meta.count, model.stored.size());
    ASSERT_EQ(meta.min_sequence, model.stored.front().sequence);
    ASSERT_EQ(meta.max_sequence, model.stored.back().sequence);
    ASSERT_EQ(meta.oldest_timestamp, model.stored.front().data.timestamp);
    ASSERT_EQ(meta.newest_timestamp, model.stored.back().data.timestamp);

    for (int q = 0; q < 3; ++q) {
      // Limits run from 0 to capacity + 2, which covers zero and limits above the count.
      const std::size_t n = rng() % (capacity + 3);
      const QueryDirection d = rng() % 2 ? Forward : Backward;
      // Anchors land above the newest and below the oldest. When the subtraction goes below zero
      // the unsigned result wraps to near the maximum, which clamps to the newest.
      const std::uint64_t anchor = model.next + 2 - rng() % (capacity + 5);
      const auto k = std::min(n, model.stored.size());
      // The newest n are the last k stored records and the oldest n the first k, both ascending.
      ASSERT_EQ(buffer.get_newest_n(n), std::vector(expected_all.end() - k, expected_all.end()));
      ASSERT_EQ(buffer.get_oldest_n(n),
                std::vector(expected_all.begin(), expected_all.begin() + k));
      ASSERT_EQ(buffer.get_range(anchor, n, d), model.range(anchor, n, d))
          << "anchor " << anchor << " limit " << n;
      // From lies in [-25, 14] and to in [-15, 24], so reversed windows also occur.
      const auto from = maybe(small(40) - 25);
      const auto to = maybe(small(40) - 15);
      std::optional<std::string> event;
      if (rng() % 2) event = events[rng() % 3];
      ASSERT_EQ(buffer.get_time_range(from, to, n, d, event),
                model.time_range(from, to, n, d, event));
      const std::string field = fields[rng() % 4];
      // A minimum of 0 comes up a quarter of the time; otherwise the minimum is in [0, 19].
      const std::uint64_t min_delta = rng() % 4 == 0 ? 0 : rng() % 20;
      ASSERT_EQ(buffer.find_changes(field, min_delta, from, to, n, d),
                model.changes(field, min_delta, from, to, n, d))
          << field << " min_delta " << min_delta;
    }
  }
}

// Capacity × 4 + 7 pushes wrap each buffer several times, and each capacity has its own seed.
TEST(RingBufferModel, SmallBuffersAgreeWithTheModel) {
  for (std::size_t capacity : {1, 2, 3, 5, 8})
    check_against_model(capacity, static_cast<int>(capacity * 4 + 7), 100 + capacity);
}

TEST(RingBufferModel, MappedBufferAgreesWithTheModel) {
  // 600 client slots are about 100 KiB: above the size that is mapped.
  check_against_model(600, 1500, 5);
}

// After capacity + 10 pushes the stored sequences run from 10 to capacity + 9, and each timestamp
// equals its sequence.
TEST(RingBuffer, FullDefaultBufferWrapsCorrectly) {
  constexpr std::size_t capacity = 691'200;
  RingBuffer<ClientStats> buffer(capacity);
  for (std::uint64_t i = 0; i < capacity + 10; ++i)
    buffer.push(client(static_cast<std::int64_t>(i), i + 1, i / 2));
  EXPECT_EQ(buffer.metadata(), (BufferMetadata{capacity, 10, capacity + 9, capacity, 10,
                                               static_cast<std::int64_t>(capacity + 9)}));
  EXPECT_THAT(sequences(buffer.get_time_range(capacity - 1, capacity + 1, 10, Backward, {})),
              ElementsAre(capacity - 1, capacity, capacity + 1));
  const auto changes = buffer.find_changes("lost", 1, {}, {}, u64_max, Forward);
  // Changes need a stored predecessor, so they fall on the even sequences 12 through capacity + 8,
  // which is capacity / 2 - 1 matches.
  ASSERT_EQ(changes.size(), capacity / 2 - 1);
  EXPECT_EQ(changes.front().record.sequence, 12u);
  EXPECT_EQ(changes.back().record.sequence, capacity + 8);
}

}  // namespace
