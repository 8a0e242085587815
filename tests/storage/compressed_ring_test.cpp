/*
 * Checks the block codec and CompressedRing. Encoded blocks must decode back exactly through the
 * whole-block, single-record and timestamp-only paths, and must stay small on realistic data.
 * CompressedRing is then driven alongside a RingBuffer of the same capacity through Pair. Pair
 * asserts that every push returns the same sequence and that one random query at a time answers
 * identically. Random realistic-and-wild streams run over many capacity and block shapes, and
 * hand-made edge streams follow. Last come checks on the default block size, an oldest block whose
 * early records have left the window, and memory use.
 */
#include "storage/compressed_ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/actor.hpp"
#include "storage/block_codec.hpp"
#include "storage/record_generators.hpp"

namespace kestrune::storage {
namespace {

using testing::RealisticSender;
using testing::SenderOptions;
using testing::SplitMix;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// ---------------------------------------------------------------------------
// Codec round trip over adversarial columns

template <class T>
void expect_round_trip(const std::vector<T>& records, const std::string& label) {
  // The scope trace labels every failure inside with the pattern and record count.
  SCOPED_TRACE(label + " n=" + std::to_string(records.size()));
  std::vector<std::uint8_t> block;
  codec::encode_block(records.data(), records.size(), block);
  // The block itself records how many records it holds.
  ASSERT_EQ(codec::block_records(block.data()), records.size());
  // Never much bigger than plain: a few bytes per column and block.
  EXPECT_LE(block.size(), records.size() * sizeof(T) + 14 * sizeof(T) / 8 + 32);
  // One scratch object is reused across all three decode paths and every index.
  codec::DecodeScratch scratch;
  std::vector<T> decoded(records.size());
  codec::decode_block(block.data(), records.size(), decoded.data(), scratch);
  // Whole-block decoding and single-record decoding by index must agree with the input record by
  // record.
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(decoded[i], records[i]) << "record " << i << " of the whole block";
    ASSERT_EQ(codec::decode_record<T>(block.data(), i, scratch), records[i]) << "record " << i;
  }
  // Timestamp-only decoding must match the timestamp column.
  std::vector<std::int64_t> timestamps(records.size());
  codec::decode_timestamps(block.data(), records.size(), timestamps.data(), scratch);
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(timestamps[i], records[i].timestamp);
}

// Every field of record i set to pattern(i).
template <class T>
std::vector<T> column_pattern(std::size_t n,
                              const std::function<std::uint64_t(std::size_t)>& pattern) {
  // The timestamp gets v and the event gets v's low byte.
  std::vector<T> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = pattern(i);
    T& r = records[i];
    r.timestamp = static_cast<std::int64_t>(v);
    r.event = static_cast<EventKind>(static_cast<std::uint8_t>(v));
    // The rest of the record is written through a 64-bit word view, starting at word 2.
    auto* words = reinterpret_cast<std::uint64_t*>(&r);
    // Odd words get v and even words get v plus their index, so neighbouring columns differ by a
    // constant offset.
    for (std::size_t w = 2; w < sizeof(T) / 8; ++w)
      words[w] = w % 2 ? v : v + w;  // some columns shifted
  }
  return records;
}

TEST(BlockCodecTest, AdversarialColumnsRoundTripExactly) {
  // The patterns stress constant columns, extremes, alternation, steady and growing steps, a
  // single outlier, and full-range or small random values.
  const std::vector<std::pair<std::string, std::function<std::uint64_t(std::size_t)>>> patterns = {
      {"zero", [](std::size_t) { return 0ULL; }},
      {"u64 max", [](std::size_t) { return u64_max; }},
      {"alternating 0 / max", [](std::size_t i) { return i % 2 ? u64_max : 0; }},
      {"i64 min / max",
       [](std::size_t i) { return static_cast<std::uint64_t>(i % 3 ? i64_min : i64_max); }},
      {"steady +1000", [](std::size_t i) { return 5'000'000 + 1000 * i; }},
      {"backwards", [](std::size_t i) { return u64_max - 7 * i * i; }},
      {"outlier first", [](std::size_t i) { return i == 0 ? u64_max - 3 : 100 + i; }},
      {"outlier last", [](std::size_t i) { return 100 + i; }},
      {"random", [](std::size_t i) { return SplitMix(i * 7919 + 1).next(); }},
      {"small random", [](std::size_t i) { return SplitMix(i).next() % 300; }},
  };
  for (const std::size_t n : {1, 2, 3, 5, 128, 300}) {
    for (const auto& [name, pattern] : patterns) {
      auto client = column_pattern<ClientStats>(n, pattern);
      // The comma operator sets two fields on the last record, making its sent column jump to the
      // maximum while rtt_p99_ns drops to 1.
      if (name == "outlier last") client.back().sent = u64_max, client.back().rtt_p99_ns = 1;
      expect_round_trip(client, "client " + name);
      expect_round_trip(column_pattern<ServerStats>(n, pattern), "server " + name);
    }
  }
}

TEST(BlockCodecTest, MixedRealisticAndWildBlocksRoundTrip) {
  // Each round draws 1 to 200 records of both types.
  SplitMix random(42);
  RealisticSender sender(7, {.probes_per_report = 1});
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + random.below(200);
    std::vector<ClientStats> client(n);
    std::vector<ServerStats> server(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The share of wild records cycles 0, 0.1, 0.2, 0.3 across rounds.
      const bool wild = random.chance(round % 4 * 0.1);
      client[i] = wild ? testing::wild_client(random) : sender.next_client();
      server[i] = wild ? testing::wild_server(random) : sender.next_server();
    }
    expect_round_trip(client, "client round " + std::to_string(round));
    expect_round_trip(server, "server round " + std::to_string(round));
  }
}

// Catches an encoder that stops paying off on ordinary data (far above the
// measured sizes, so only a real regression fails).
TEST(BlockCodecTest, RealisticBlocksCompress) {
  RealisticSender steady(1, {.probes_per_report = 1});
  RealisticSender noisy(2, {.independent_gauges = true});
  std::vector<ClientStats> a(128), b(128);
  std::vector<ServerStats> s(128);
  for (std::size_t i = 0; i < 128; ++i)
    a[i] = steady.next_client(), b[i] = noisy.next_client(), s[i] = steady.next_server();
  std::vector<std::uint8_t> block;
  codec::encode_block(a.data(), a.size(), block);
  // The limits are average bytes per record: 12 for steady client records, 26 for noisy ones, 10
  // for server records.
  EXPECT_LT(block.size(), 128u * 12);
  codec::encode_block(b.data(), b.size(), block);
  EXPECT_LT(block.size(), 128u * 26);
  codec::encode_block(s.data(), s.size(), block);
  EXPECT_LT(block.size(), 128u * 10);
}

// ---------------------------------------------------------------------------
// Differential: RingBuffer is the reference for every answer.

template <class T>
struct Streams;

template <>
struct Streams<ClientStats> {
  // Maps each record type to its realistic and wild generators so run_differential stays generic.
  static ClientStats realistic(RealisticSender& s) { return s.next_client(); }
  static ClientStats wild(SplitMix& r) { return testing::wild_client(r); }
};

template <>
struct Streams<ServerStats> {
  static ServerStats realistic(RealisticSender& s) { return s.next_server(); }
  static ServerStats wild(SplitMix& r) { return testing::wild_server(r); }
};

// RingBuffer is the reference; both rings are given the same capacity and see the same pushes.
template <class T>
class Pair {
 public:
  Pair(std::size_t capacity, std::size_t block) : plain_(capacity), ring_(capacity, block) {}

  // A failed ASSERT here returns only from push, so callers must check HasFatalFailure themselves.
  void push(const T& record) { ASSERT_EQ(ring_.push(record), plain_.push(record)); }

  // Compares one randomly chosen query (or all of the cheap ones).
  void compare(SplitMix& random, const std::string& where) {
    SCOPED_TRACE(where);
    // Count, metadata and oldest sequence are compared on every call, before the random query.
    ASSERT_EQ(ring_.count(), plain_.count());
    ASSERT_EQ(ring_.metadata(), plain_.metadata());
    ASSERT_EQ(ring_.oldest_sequence(), plain_.oldest_sequence());
    if (plain_.count() == 0) return;
    const std::uint64_t oldest = plain_.oldest_sequence();
    const std::uint64_t newest = plain_.next_sequence() - 1;
    // Checks at() on the oldest, the second (or the newest when only one is stored), the newest
    // and a random stored sequence.
    for (const std::uint64_t s :
         {oldest, std::min(oldest + 1, newest), newest, oldest + random.below(plain_.count())})
      ASSERT_EQ(ring_.at(s), plain_.at(s)) << "at " << s;

    // Limits run up to count + 2.
    const std::size_t n = random.below(plain_.count() + 3);
    const auto direction = random.chance(0.5) ? QueryDirection::Forward : QueryDirection::Backward;
    // Gives no bound 30% of the time, otherwise a stored timestamp shifted by -1, 0 or +1.
    const auto bound = [&]() -> std::optional<std::int64_t> {
      if (random.chance(0.3)) return std::nullopt;
      // A stored timestamp or one beside it (wrapping at the extremes).
      const auto t =
          static_cast<std::uint64_t>(plain_.at(oldest + random.below(plain_.count())).timestamp);
      // The shift is done in unsigned arithmetic, so stepping past the i64 maximum or minimum
      // wraps instead of overflowing a signed value.
      return static_cast<std::int64_t>(t + random.below(3) - 1);
    };
    // Picks one of six query kinds per call.
    switch (random.below(6)) {
      case 0:
        ASSERT_EQ(ring_.get_newest_n(n), plain_.get_newest_n(n));
        ASSERT_EQ(ring_.get_oldest_n(n), plain_.get_oldest_n(n));
        break;
      case 1:
        ASSERT_EQ(ring_.dump(), plain_.dump());
        break;
      case 2: {
        // One anchor in ten is fully random. The rest fall in [oldest - 2, newest + 2], which
        // wraps to near the maximum when oldest is below 2.
        const std::uint64_t anchor =
            random.chance(0.1) ? random.next() : oldest - 2 + random.below(plain_.count() + 4);
        ASSERT_EQ(ring_.get_range(anchor, n, direction), plain_.get_range(anchor, n, direction))
            << "anchor " << anchor << " limit " << n;
        break;
      }
      case 3: {
        static constexpr std::optional<std::string_view> events[] = {std::nullopt, "stats", "final",
                                                                     "other"};
        auto from = bound(), to = bound();
        // Reversed bounds are swapped 80% of the time, so some empty windows are still tried.
        if (from && to && *from > *to && random.chance(0.8)) std::swap(from, to);
        const auto event = events[random.below(4)];
        ASSERT_EQ(ring_.get_time_range(from, to, n, direction, event),
                  plain_.get_time_range(from, to, n, direction, event));
        break;
      }
      case 4: {
        // Drawing k equal to the size picks rtt_avg_ns, a name outside counter_names, to compare
        // the no-match answer.
        const std::size_t k = random.below(T::counter_names.size() + 1);
        const std::string_view field =
            k < T::counter_names.size() ? T::counter_names[k] : "rtt_avg_ns";
        const std::uint64_t min_delta = random.chance(0.5) ? random.below(3) : random.below(100);
        const auto from = bound(), to = bound();
        ASSERT_EQ(ring_.find_changes(field, min_delta, from, to, n, direction),
                  plain_.find_changes(field, min_delta, from, to, n, direction));
        break;
      }
      case 5: {
        // A scan stopped early, with the previous record read at each step.
        std::vector<std::pair<std::uint64_t, T>> a, b;
        // Each step stores the current sequence with a copy of the previous callback's record,
        // read through the pointer kept from that call.
        auto collect = [&](auto& buffer, auto& out) {
          const T* previous = nullptr;
          // Returning false stops the scan once n pairs are collected; with n = 0 it stops after
          // the first record.
          buffer.scan(direction, [&](const T& record, std::uint64_t sequence) {
            if (previous != nullptr) out.emplace_back(sequence, *previous);
            previous = &record;
            return out.size() < n;
          });
        };
        collect(plain_, a);
        collect(ring_, b);
        ASSERT_EQ(a, b);
        break;
      }
    }
  }

  const CompressedRing<T>& ring() const { return ring_; }

 private:
  RingBuffer<T> plain_;
  CompressedRing<T> ring_;
};

template <class T>
void run_differential(std::uint64_t seed, std::size_t capacity, std::size_t block, int steps) {
  SplitMix random(seed);
  // The seed also fixes the sender's probes per report, from 1 to 10.
  RealisticSender sender(seed, {.probes_per_report = 1 + random.below(10)});
  Pair<T> pair(capacity, block);
  // Phases alternate between realistic and wild records so that blocks of
  // either kind, and mixtures, are sealed.
  for (int step = 0; step < steps; ++step) {
    // Phases of 50 steps cycle through no wild records, 5% and 70%. Example: step 120 gives 120 /
    // 50 = 2, so 70%.
    const double wildness = (step / 50) % 3 == 0 ? 0.0 : (step / 50) % 3 == 1 ? 0.05 : 0.7;
    const T record =
        random.chance(wildness) ? Streams<T>::wild(random) : Streams<T>::realistic(sender);
    pair.push(record);
    // Stops at the first fatal failure, since the helpers' ASSERTs cannot end the test themselves.
    if (::testing::Test::HasFatalFailure()) return;
    pair.compare(random, "seed " + std::to_string(seed) + " capacity " + std::to_string(capacity) +
                             " block " + std::to_string(block) + " step " + std::to_string(step));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Ring capacity and records per block.
struct Shape {
  std::size_t capacity;
  std::size_t block;
};

// Capacities below, at and around the block size and its multiples, so the
// oldest block is often partly outside the window.
constexpr Shape shapes[] = {{1, 1},  {1, 4},   {2, 1},     {3, 4},    {4, 4},  {5, 4},
                            {7, 4},  {9, 4},   {13, 8},    {15, 16},  {17, 3}, {33, 16},
                            {40, 7}, {64, 64}, {100, 128}, {261, 128}};

// Each shape gets its own seed and 600 client steps.
TEST(CompressedRingTest, ClientAnswersMatchThePlainRing) {
  std::uint64_t seed = 1;
  for (const Shape& shape : shapes) {
    run_differential<ClientStats>(seed++, shape.capacity, shape.block, 600);
    if (HasFatalFailure()) return;
  }
}

// Server records use seeds from 1000 and 400 steps per shape.
TEST(CompressedRingTest, ServerAnswersMatchThePlainRing) {
  std::uint64_t seed = 1000;
  for (const Shape& shape : shapes) {
    run_differential<ServerStats>(seed++, shape.capacity, shape.block, 400);
    if (HasFatalFailure()) return;
  }
}

// The default block is 1 record for capacity 1, 64 for 100 and 128 for 691'200; zero capacity
// throws.
TEST(CompressedRingTest, DefaultBlockFitsTheCapacity) {
  EXPECT_EQ(CompressedRing<ClientStats>(1).block_records(), 1u);
  EXPECT_EQ(CompressedRing<ClientStats>(100).block_records(), 64u);
  EXPECT_EQ(CompressedRing<ClientStats>(691'200).block_records(), 128u);
  EXPECT_THROW(CompressedRing<ClientStats>(0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Hand-made edges, each through both rings with every query compared.

ClientStats edge(std::int64_t timestamp, std::uint64_t uptime, std::uint64_t sent,
                 EventKind event = EventKind::Stats) {
  ClientStats r;
  r.timestamp = timestamp;
  r.uptime_ms = uptime;
  r.sent = sent;
  r.received = sent;
  r.event = event;
  return r;
}

// Each edge stream goes through four shapes, with capacities below and above the block size. Eight
// comparisons follow every push, drawn from a fixed seed.
TEST(CompressedRingTest, HandMadeEdgesMatchThePlainRing) {
  struct Case {
    std::string name;
    std::function<ClientStats(std::size_t)> record;
  };
  const std::vector<Case> cases = {
      {"counters at 2^64-1 and wrapping",
       [](std::size_t i) { return edge(1000 + i, i + 1, u64_max - 5 + i); }},
      {"timestamps before 1970",
       [](std::size_t i) { return edge(-1'000'000'000LL * (50 - std::int64_t(i)), i + 1, i); }},
      {"timestamps at the i64 extremes",
       [](std::size_t i) { return edge(i % 2 ? i64_min + int(i) : i64_max - int(i), i, i); }},
      {"clock jumping backwards",
       [](std::size_t i) { return edge(i % 5 == 4 ? 10 : 1'000'000 * int(i), i, i); }},
      {"every field changing",
       [](std::size_t i) {
         SplitMix r(i);
         return testing::wild_client(r);
       }},
      {"fields that never change", [](std::size_t) { return edge(77, 3, 9); }},
      {"restarts every few records",
       [](std::size_t i) {
         // Uptime resets every three records, and each record with i % 3 == 2 is Final.
         return edge(1000 * int(i), i % 3, i % 3 * 10,
                     i % 3 == 2 ? EventKind::Final : EventKind::Stats);
       }},
  };
  for (const auto& c : cases) {
    for (const Shape shape : {Shape{5, 4}, Shape{8, 4}, Shape{3, 8}, Shape{11, 2}}) {
      SCOPED_TRACE(c.name + " capacity " + std::to_string(shape.capacity));
      Pair<ClientStats> pair(shape.capacity, shape.block);
      SplitMix random(3);
      for (std::size_t i = 0; i < 30; ++i) {
        pair.push(c.record(i));
        for (int q = 0; q < 8; ++q) pair.compare(random, "record " + std::to_string(i));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The oldest block is partly outside the window: its departed records are
// never handed out, and the block is freed once all of them have left.
TEST(CompressedRingTest, PartlyDepartedOldestBlock) {
  // Capacity 6 with 4-record blocks.
  CompressedRing<ClientStats> ring(6, 4);
  for (std::size_t i = 0; i < 10; ++i) ring.push(edge(int(i), i, i));
  // Blocks [0,4) is gone, [4,8) sealed with 4..7, open block 8..9.
  ASSERT_EQ(ring.oldest_sequence(), 4u);
  // The window moves to 5..10, but block [4,8) still holds the departed record 4.
  ring.push(edge(10, 10, 10));
  const auto all = ring.dump();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front().sequence, 5u);
  // The oldest timestamp comes from record 5, not from the departed 4 still in its block.
  EXPECT_EQ(ring.metadata().oldest_timestamp, 5);
  // Only the departed record 4 has a timestamp at or below 4.
  EXPECT_TRUE(
      ring.get_time_range(std::nullopt, 4, 10, QueryDirection::Forward, std::nullopt).empty());
  // Record 5's predecessor has left, and later records fall outside to = 5, so no change is found.
  EXPECT_TRUE(ring.find_changes("sent", 0, std::nullopt, 5, 10, QueryDirection::Backward).empty());
}

TEST(CompressedRingTest, BytesFallFarBelowThePlainLayout) {
  CompressedRing<ClientStats> ring(10'000);
  // Size of the ring before any push, used as the baseline.
  const std::size_t empty = ring.bytes();
  RealisticSender sender(5, {.probes_per_report = 1});
  for (int i = 0; i < 10'000; ++i) ring.push(sender.next_client());
  const std::size_t full = ring.bytes();
  EXPECT_GT(full, empty);
  // A full ring must stay under 20 bytes per record.
  EXPECT_LT(full, 10'000u * 20);  // plain: 176 per record
}

}  // namespace
}  // namespace kestrune::storage
