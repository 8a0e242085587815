// Ring buffer: resident memory, push cost, and the two full scans against a
// plain loop over a plain array of the same records (the memory floor).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "models.hpp"
#include "storage/actor.hpp"

namespace {

using kestrune::ClientStats;
using kestrune::EventKind;
using kestrune::storage::ChangeMatch;
using kestrune::storage::QueryDirection;
using kestrune::storage::Record;
using kestrune::storage::RingBuffer;

// The number of records a default client buffer holds.
constexpr std::size_t default_capacity = 691'200;
constexpr std::int64_t base_time = 1'704'067'200'000'000'000;  // 2024-01-01
constexpr std::int64_t interval = 125'000'000;                 // one report every 125 ms

// Reads the second field of /proc/self/statm, the resident page count, and multiplies it by the
// page size. If the file cannot be read, both fields stay 0 and the result is 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A sender's reports: rising time and uptime, counters that grow a little at
// each report, `lost` jumping on one report in a hundred, a restart now and then.
ClientStats report(std::uint64_t i, std::mt19937_64& rng) {
  ClientStats r;
  r.timestamp = base_time + static_cast<std::int64_t>(i) * interval;
  // One report in a thousand (i = 999, 1999, …) is a Final event, which the event-filter scans
  // leave out.
  r.event = i % 1000 == 999 ? EventKind::Final : EventKind::Stats;
  // Uptime drops back to 1 every 50 000 reports: i = 49 999 gives 6 249 876 and i = 50 000 gives
  // 1, which the change scan treats as a restart.
  r.uptime_ms = (i % 50'000) * 125 + 1;
  r.sent = i * 8;
  r.received = i * 8 - i / 100;
  // `lost` steps by 3 every hundred reports and gets 20 extra on about one report in a hundred.
  // Only those extras reach the threshold of 10: 3 is too small, and a report that follows a jump
  // shows a fall, which counts as 0.
  r.lost = i / 100 * 3 + (rng() % 100 == 0 ? 20 : 0);
  r.rtt_avg_ns = 250'000 + rng() % 10'000;
  r.rtt_min_ns = 200'000;
  r.rtt_max_ns = 900'000 + rng() % 100'000;
  r.rtt_p50_ns = 240'000;
  r.rtt_p90_ns = 400'000;
  r.rtt_p95_ns = 500'000;
  r.rtt_p99_ns = 800'000;
  r.reordered = i / 1000;
  r.duplicated = i / 5000;
  r.icmp_port_unreachable = i / 20'000;
  return r;
}

// Pushes 921 600 reports, a third more than the capacity. `plain` keeps only the last 691 200 of
// them, with the sequence each push returned, so it holds the same span of records as the full
// buffer.
struct Fixture {
  RingBuffer<ClientStats> buffer{default_capacity};
  std::vector<Record<ClientStats>> plain;  // the same records in a plain array

  Fixture() {
    std::mt19937_64 rng(1);
    plain.reserve(default_capacity);
    // Fill past the capacity so that the stored span wraps inside the slots.
    for (std::uint64_t i = 0; i < default_capacity + default_capacity / 3; ++i) {
      const ClientStats r = report(i, rng);
      const std::uint64_t sequence = buffer.push(r);
      if (i >= default_capacity / 3) plain.push_back({sequence, r});
    }
  }
};

// Built on first use and then shared by every scan benchmark, so the fill is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Gives the time per record: the records visited in all iterations, counted as a rate and then
// inverted.
void set_per_record(benchmark::State& state, std::size_t records_per_iteration) {
  state.counters["time_per_record"] = benchmark::Counter(
      static_cast<double>(records_per_iteration) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- memory ----------------------------------------------------------------

void BM_ResidentMemory(benchmark::State& state) {
  // The empty figure is measured right after construction, before any push. The full figure also
  // counts the pages touched by filling, so their difference shows the memory the records take.
  std::size_t empty_bytes = 0, full_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    auto buffer = std::make_unique<RingBuffer<ClientStats>>(default_capacity);
    empty_bytes = resident_bytes() - before;
    std::mt19937_64 rng(2);
    for (std::uint64_t i = 0; i < default_capacity; ++i) buffer->push(report(i, rng));
    full_bytes = resident_bytes() - before;
    benchmark::DoNotOptimize(buffer.get());
  }
  state.counters["empty_buffer_KiB"] = static_cast<double>(empty_bytes) / 1024.0;
  state.counters["full_buffer_MiB"] = static_cast<double>(full_bytes) / (1024.0 * 1024.0);
  state.counters["bytes_per_record"] =
      static_cast<double>(full_bytes) / static_cast<double>(default_capacity);
}
// A single iteration, since each one allocates and fills a whole buffer.
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- push ------------------------------------------------------------------

std::vector<ClientStats> reports(std::size_t n) {
  std::mt19937_64 rng(3);
  std::vector<ClientStats> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(report(i, rng));
  return out;
}

// Steady state: the buffer is full and every push overwrites the oldest record.
void BM_PushFull(benchmark::State& state) {
  // 4096 is a power of two, so `i & 4095` cycles through the inputs like `i % 4096` does.
  const auto input = reports(4096);
  RingBuffer<ClientStats> buffer(default_capacity);
  // Pre-filling to the capacity means every timed push replaces the oldest record.
  for (std::size_t i = 0; i < default_capacity; ++i) buffer.push(input[i % input.size()]);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.push(input[i++ & 4095]));
  }
  set_per_record(state, 1);
}
BENCHMARK(BM_PushFull);

// The first fill of a fresh buffer, page faults included.
void BM_PushFirstFill(benchmark::State& state) {
  const auto input = reports(4096);
  for (auto _ : state) {
    // A new buffer in each iteration, so every pass pays for its first writes into fresh pages.
    RingBuffer<ClientStats> buffer(default_capacity);
    for (std::size_t i = 0; i < default_capacity; ++i) buffer.push(input[i & 4095]);
    benchmark::DoNotOptimize(buffer.count());
  }
  set_per_record(state, default_capacity);
}
BENCHMARK(BM_PushFirstFill)->Unit(benchmark::kMillisecond);

// --- scans over a full default buffer --------------------------------------

// A window holding 1 % of the records, in the middle of the buffer: the scan
// visits every record and copies few.
struct Window {
  std::int64_t from;
  std::int64_t to;
};

// Takes the window from the middle record to the record size/100 places later. With 691 200
// records that is indexes 345 600 to 352 512, or 6 913 records inclusive, since the timestamps
// rise by index.
Window middle_window() {
  const auto& plain = fixture().plain;
  const std::size_t mid = plain.size() / 2;
  return {plain[mid].data.timestamp, plain[mid + plain.size() / 100].data.timestamp};
}

void BM_TimeRangeRingBuffer(benchmark::State& state) {
  const auto& buffer = fixture().buffer;
  const Window w = middle_window();
  std::size_t matches = 0;
  for (auto _ : state) {
    // SIZE_MAX places no limit on the result, so every record in the window is returned.
    auto found = buffer.get_time_range(w.from, w.to, SIZE_MAX, QueryDirection::Forward, {});
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  set_per_record(state, buffer.count());
}
BENCHMARK(BM_TimeRangeRingBuffer)->Unit(benchmark::kMillisecond);

void BM_TimeRangePlainArray(benchmark::State& state) {
  const auto& plain = fixture().plain;
  const Window w = middle_window();
  std::size_t matches = 0;
  for (auto _ : state) {
    std::vector<Record<ClientStats>> found;
    for (const auto& r : plain)
      if (r.data.timestamp >= w.from && r.data.timestamp <= w.to) found.push_back(r);
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  set_per_record(state, plain.size());
}
BENCHMARK(BM_TimeRangePlainArray)->Unit(benchmark::kMillisecond);

// The same window, with the event filter.
void BM_TimeRangeEventRingBuffer(benchmark::State& state) {
  const auto& buffer = fixture().buffer;
  const Window w = middle_window();
  for (auto _ : state) {
    // Scans backward and keeps only "stats" events; Final events in the window are dropped.
    auto found = buffer.get_time_range(w.from, w.to, SIZE_MAX, QueryDirection::Backward, "stats");
    benchmark::DoNotOptimize(found.data());
  }
  set_per_record(state, buffer.count());
}
BENCHMARK(BM_TimeRangeEventRingBuffer)->Unit(benchmark::kMillisecond);

void BM_TimeRangeEventPlainArray(benchmark::State& state) {
  const auto& plain = fixture().plain;
  const Window w = middle_window();
  for (auto _ : state) {
    std::vector<Record<ClientStats>> found;
    // Walks from newest to oldest like the backward query, then reverses the matches so they end
    // in ascending order.
    for (auto it = plain.rbegin(); it != plain.rend(); ++it)
      if (it->data.event == EventKind::Stats && it->data.timestamp >= w.from &&
          it->data.timestamp <= w.to)
        found.push_back(*it);
    std::reverse(found.begin(), found.end());
    benchmark::DoNotOptimize(found.data());
  }
  set_per_record(state, plain.size());
}
BENCHMARK(BM_TimeRangeEventPlainArray)->Unit(benchmark::kMillisecond);

// `lost` jumps by at least 10 on about one report in a hundred.
constexpr std::uint64_t change_threshold = 10;

void BM_FindChangesRingBuffer(benchmark::State& state) {
  const auto& buffer = fixture().buffer;
  std::size_t matches = 0;
  for (auto _ : state) {
    auto found =
        buffer.find_changes("lost", change_threshold, {}, {}, SIZE_MAX, QueryDirection::Forward);
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  set_per_record(state, buffer.count());
}
BENCHMARK(BM_FindChangesRingBuffer)->Unit(benchmark::kMillisecond);

void BM_FindChangesPlainArray(benchmark::State& state) {
  const auto& plain = fixture().plain;
  // The same fields as the query reads, the open window included.
  std::int64_t from = INT64_MIN, to = INT64_MAX;
  // Hiding the open bounds from the optimiser keeps the timestamp test in the loop, as the ring's
  // query has to make it.
  benchmark::DoNotOptimize(from);
  benchmark::DoNotOptimize(to);
  std::size_t matches = 0;
  for (auto _ : state) {
    std::vector<ChangeMatch<ClientStats>> found;
    // Starts at 1, since the first record has no predecessor to compare with.
    for (std::size_t i = 1; i < plain.size(); ++i) {
      const ClientStats& previous = plain[i - 1].data;
      const ClientStats& current = plain[i].data;
      if (current.timestamp < from || current.timestamp > to) continue;
      // A pair where uptime does not grow is taken as a restart and skipped, such as the drop
      // every 50 000 reports.
      if (previous.uptime_ms >= current.uptime_ms) continue;
      // A counter that fell counts as a change of 0, so it never matches.
      const std::uint64_t delta = current.lost >= previous.lost ? current.lost - previous.lost : 0;
      if (delta >= change_threshold) found.push_back({plain[i], delta});
    }
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  set_per_record(state, plain.size());
}
BENCHMARK(BM_FindChangesPlainArray)->Unit(benchmark::kMillisecond);

}  // namespace
