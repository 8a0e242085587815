// Compressed ring beside the plain ring on the same realistic senders: bytes
// held per stored record, push cost (sealing included), lookup by sequence and
// the scans behind dump, time-range and change queries.
//
// Senders: "steady" sends one probe per report (all gauges equal), "probes10"
// ten per report (gauges are order statistics), "noisy" gives every gauge its
// own jitter; "server" is a server's records.

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/storage/record_generators.hpp"
#include "models.hpp"
#include "storage/actor.hpp"
#include "storage/compressed_ring.hpp"

namespace {

using kestrune::ClientStats;
using kestrune::ServerStats;
using kestrune::storage::CompressedRing;
using kestrune::storage::QueryDirection;
using kestrune::storage::RingBuffer;
using kestrune::storage::testing::RealisticSender;
using kestrune::storage::testing::SenderOptions;

constexpr std::size_t capacity = 86'400;  // one day at one report a second

enum Sender { Steady, Probes10, Noisy, Server };

template <class T>
const std::vector<T>& records(Sender sender) {
  static std::vector<T> cache[4];
  std::vector<T>& out = cache[sender];
  if (!out.empty()) return out;
  SenderOptions options;
  options.probes_per_report = sender == Steady ? 1 : 10;
  options.independent_gauges = sender == Noisy;
  RealisticSender source(1234 + sender, options);
  out.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    if constexpr (std::is_same_v<T, ClientStats>) {
      out.push_back(source.next_client());
    } else {
      out.push_back(source.next_server());
    }
  }
  return out;
}

template <class Ring, class T>
std::unique_ptr<Ring> filled(Sender sender) {
  auto ring = std::make_unique<Ring>(capacity);
  for (const T& r : records<T>(sender)) ring->push(r);
  return ring;
}

template <class Ring, class T>
void BM_Push(benchmark::State& state) {
  const auto sender = static_cast<Sender>(state.range(0));
  const auto& input = records<T>(sender);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Ring ring(capacity);
    for (const T& r : input) ring.push(r);
    benchmark::DoNotOptimize(ring.count());
    if constexpr (requires { ring.bytes(); }) {
      bytes = ring.bytes();
    } else {
      bytes = ring.capacity() * sizeof(T);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["bytes_per_record"] =
      static_cast<double>(bytes) / static_cast<double>(input.size());
}

template <class Ring, class T>
void BM_Dump(benchmark::State& state) {
  const auto ring = filled<Ring, T>(static_cast<Sender>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ring->dump());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ring->count()));
}

// One hour in the middle of the day: most blocks are skipped by the
// compressed ring, all records are visited by the plain one.
template <class Ring, class T>
void BM_TimeRange(benchmark::State& state) {
  const auto ring = filled<Ring, T>(static_cast<Sender>(state.range(0)));
  const std::int64_t from = ring->at(capacity / 2).timestamp;
  const std::int64_t to = from + 3'600'000'000'000;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ring->get_time_range(from, to, capacity, QueryDirection::Forward, std::nullopt));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ring->count()));
}

template <class Ring, class T>
void BM_Changes(benchmark::State& state) {
  const auto ring = filled<Ring, T>(static_cast<Sender>(state.range(0)));
  const auto field = T::counter_names[2];  // lost / invalid_key
  for (auto _ : state)
    benchmark::DoNotOptimize(ring->find_changes(field, 1, std::nullopt, std::nullopt, capacity,
                                                QueryDirection::Forward));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ring->count()));
}

// Random sequences: each lookup in the compressed ring decodes one block.
template <class Ring, class T>
void BM_Lookup(benchmark::State& state) {
  const auto ring = filled<Ring, T>(static_cast<Sender>(state.range(0)));
  kestrune::storage::testing::SplitMix random(9);
  const std::uint64_t oldest = ring->oldest_sequence();
  for (auto _ : state) benchmark::DoNotOptimize(ring->at(oldest + random.below(ring->count())));
}

#define KESTRUNE_RING_BENCH(fn)                                    \
  BENCHMARK_TEMPLATE(fn, RingBuffer<ClientStats>, ClientStats)     \
      ->Arg(Steady)                                                \
      ->Arg(Noisy)                                                 \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK_TEMPLATE(fn, CompressedRing<ClientStats>, ClientStats) \
      ->Arg(Steady)                                                \
      ->Arg(Probes10)                                              \
      ->Arg(Noisy)                                                 \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK_TEMPLATE(fn, RingBuffer<ServerStats>, ServerStats)     \
      ->Arg(Server)                                                \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK_TEMPLATE(fn, CompressedRing<ServerStats>, ServerStats) \
      ->Arg(Server)                                                \
      ->Unit(benchmark::kMillisecond)

KESTRUNE_RING_BENCH(BM_Push);
KESTRUNE_RING_BENCH(BM_Dump);
KESTRUNE_RING_BENCH(BM_TimeRange);
KESTRUNE_RING_BENCH(BM_Changes);

BENCHMARK_TEMPLATE(BM_Lookup, RingBuffer<ClientStats>, ClientStats)->Arg(Noisy);
BENCHMARK_TEMPLATE(BM_Lookup, CompressedRing<ClientStats>, ClientStats)->Arg(Noisy);

}  // namespace
