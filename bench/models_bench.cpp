// Record JSON output against building the same documents as Boost.JSON values
// and serialising them; timestamp formatting and parsing; payload parsing.

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "models.hpp"

namespace {

using kestrune::ClientStats;
using kestrune::EventKind;
using kestrune::ServerStats;

constexpr std::int64_t base_time = 1'704'067'200'000'000'000;  // 2024-01-01
// Each benchmark writes or parses arrays of this many records.
constexpr std::size_t batch = 10'000;
const std::string tag = "probe-eu-west-01";

// Seeded with a constant, so every call yields the same records. Each timestamp is 125 ms after
// the previous one plus under 1 ms of jitter, so timestamps still rise (i = 2 gives base_time +
// 250 ms + jitter).
std::vector<ClientStats> client_records() {
  std::mt19937_64 rng(1);
  std::vector<ClientStats> out;
  for (std::uint64_t i = 0; i < batch; ++i) {
    ClientStats r;
    r.timestamp = base_time + static_cast<std::int64_t>(i) * 125'000'000 +
                  static_cast<std::int64_t>(rng() % 1'000'000);
    r.event = EventKind::Stats;
    r.uptime_ms = 3'600'000 + i * 125;
    r.sent = 1'000'000 + i * 8;
    // `received` falls behind `sent` by one packet per hundred reports, so i = 250 gives a gap of
    // 2.
    r.received = r.sent - i / 100;
    r.rtt_avg_ns = 250'000 + rng() % 10'000;
    r.rtt_min_ns = 190'000 + rng() % 10'000;
    r.rtt_max_ns = 900'000 + rng() % 100'000;
    r.rtt_p50_ns = 240'000 + rng() % 10'000;
    r.rtt_p90_ns = 400'000 + rng() % 10'000;
    r.rtt_p95_ns = 500'000 + rng() % 10'000;
    r.rtt_p99_ns = 800'000 + rng() % 10'000;
    r.lost = i / 100;
    r.reordered = i / 1000;
    r.duplicated = i / 5000;
    r.send_error = rng() % 3;
    out.push_back(r);
  }
  return out;
}

// Server records use a separate seed; `packets_sent` trails `packets_received` by between 0 and 9.
std::vector<ServerStats> server_records() {
  std::mt19937_64 rng(2);
  std::vector<ServerStats> out;
  for (std::uint64_t i = 0; i < batch; ++i) {
    ServerStats r;
    r.timestamp = base_time + static_cast<std::int64_t>(i) * 125'000'000;
    r.uptime_ms = 86'400'000 + i * 125;
    r.packets_received = 50'000'000 + i * 64;
    r.packets_sent = r.packets_received - rng() % 10;
    r.invalid_key = i / 777;
    r.decode_error = i / 999;
    out.push_back(r);
  }
  return out;
}

// A records array as the query answers carry it.
template <class T>
void write_array(std::string& out, const std::vector<T>& records) {
  // The index i is passed as the record's sequence, and a comma goes before every element but the
  // first.
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    kestrune::write_record_json(out, records[i], tag, i);
  }
  out += ']';
}

// Builds a single array value holding every record's document, then serialises the whole array in
// one call.
template <class T>
std::string dom_array(const std::vector<T>& records) {
  boost::json::array array;
  array.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    array.emplace_back(kestrune::to_json_with_tag_and_sequence(records[i], tag, i));
  return boost::json::serialize(array);
}

// The kindest Boost.JSON baseline: one small document per record, serialised
// straight into the output through a reused serializer.
template <class T>
void dom_per_record(std::string& out, const std::vector<T>& records) {
  // The serializer is reused across records: reset aims it at the next document, and each read
  // fills `chunk` with up to 4096 bytes until the document is done.
  boost::json::serializer serializer;
  char chunk[4096];
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    // The serializer keeps a pointer to `document`, so it is read to the end before the loop moves
    // on and the value is destroyed.
    const boost::json::value document = kestrune::to_json_with_tag_and_sequence(records[i], tag, i);
    serializer.reset(&document);
    while (!serializer.done()) out.append(serializer.read(chunk));
  }
  out += ']';
}

template <class T>
void BM_RecordJsonWriter(benchmark::State& state, std::vector<T> (*make)()) {
  // The records are built outside the timed loop, once for each run of the benchmark.
  const auto records = make();
  std::string out;
  write_array(out, records);
  std::string per_record;
  dom_per_record(per_record, records);
  // All three outputs must match byte for byte before any timing, so the benchmarks compare the
  // same JSON; any mismatch throws and stops the run.
  if (out != dom_array(records) || out != per_record)
    throw std::logic_error("writer and DOM output differ");
  for (auto _ : state) {
    // The same string is cleared and refilled on each iteration instead of being built anew.
    out.clear();
    write_array(out, records);
    benchmark::DoNotOptimize(out.data());
  }
  // The bytes come from the last iteration's output, which every iteration makes identical.
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
  // Kept as a rate of records per second and then inverted, so the counter reads as the time per
  // record.
  state.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(records.size() * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class T>
void BM_RecordJsonBoostDom(benchmark::State& state, std::vector<T> (*make)()) {
  const auto records = make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration builds a new DOM and a new string, and their allocations are part of the
    // time.
    std::string out = dom_array(records);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(records.size() * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class T>
void BM_RecordJsonBoostDomPerRecord(benchmark::State& state, std::vector<T> (*make)()) {
  const auto records = make();
  std::string out;
  for (auto _ : state) {
    out.clear();
    dom_per_record(out, records);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
  state.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(records.size() * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// BENCHMARK_CAPTURE passes the generator, so each benchmark variant runs on either the client or
// the server records.
BENCHMARK_CAPTURE(BM_RecordJsonWriter, client, &client_records)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordJsonBoostDom, client, &client_records)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordJsonBoostDomPerRecord, client, &client_records)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordJsonWriter, server, &server_records)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordJsonBoostDom, server, &server_records)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordJsonBoostDomPerRecord, server, &server_records)
    ->Unit(benchmark::kMicrosecond);

// Formats a nanosecond timestamp into a fixed buffer of `rfc3339_length` characters.
void BM_NanosToRfc3339(benchmark::State& state) {
  std::int64_t nanos = base_time;
  char buffer[kestrune::rfc3339_length];
  for (auto _ : state) {
    kestrune::write_rfc3339(buffer, nanos);
    benchmark::DoNotOptimize(buffer);
    // The step is one day less 63 ns, so every call gets a new date and also new sub-second
    // digits.
    nanos += 86'399'999'999'937;  // a new date every time
  }
}
BENCHMARK(BM_NanosToRfc3339);

void BM_Rfc3339ToNanos(benchmark::State& state) {
  // The input carries a +02:00 offset, so the parse must apply a time-zone shift as well as read
  // nine fractional digits.
  const std::string text = "2024-06-30T21:59:59.123456789+02:00";
  for (auto _ : state) {
    auto nanos = kestrune::rfc3339_to_nanos(text);
    benchmark::DoNotOptimize(nanos);
  }
}
BENCHMARK(BM_Rfc3339ToNanos);

void BM_ParseClientPayload(benchmark::State& state) {
  const std::string body =
      R"({"tag":"probe-eu-west-01","timestamp":"2024-06-30T21:59:59.123456789Z","event":"stats",)"
      R"("uptime_ms":3600000,"sent":1000000,"received":999990,"rtt_avg_ns":250000,)"
      R"("rtt_min_ns":190000,"rtt_max_ns":950000,"rtt_p50_ns":240000,"rtt_p90_ns":400000,)"
      R"("rtt_p95_ns":500000,"rtt_p99_ns":800000,"lost":10,"reordered":1,"duplicated":0,)"
      R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
      R"("icmp_host_unreachable":0,"icmp_network_unreachable":0})";
  // Checks once that the body is accepted, so the loop does not time a rejection.
  if (!kestrune::parse_pingrove_payload(body)) throw std::logic_error("payload rejected");
  for (auto _ : state) {
    auto parsed = kestrune::parse_pingrove_payload(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ParseClientPayload);

void BM_ParseServerPayload(benchmark::State& state) {
  // Read as a client first, which fails on the first server member.
  const std::string body =
      R"({"tag":"srv-1","timestamp":"2024-06-30T21:59:59Z","event":"stats","uptime_ms":1,)"
      R"("packets_received":50000000,"packets_sent":49999990,"invalid_key":3,)"
      R"("decode_error":1,"recv_error":0,"send_error":0})";
  // Same check as for the client payload.
  if (!kestrune::parse_pingrove_payload(body)) throw std::logic_error("payload rejected");
  for (auto _ : state) {
    auto parsed = kestrune::parse_pingrove_payload(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ParseServerPayload);

}  // namespace
