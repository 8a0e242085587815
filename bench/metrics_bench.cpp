// One /metrics scrape's server time: taking the snapshot of every tag's
// published state and writing the exposition, for 1 000 client tags (and the
// default 5 server tags), beside what publishing costs an insert.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "models.hpp"
#include "ops/exposition.hpp"
#include "storage/tag_board.hpp"

namespace {

using kestrune::ClientStats;
using kestrune::ServerStats;
using kestrune::storage::PublishedTag;
using kestrune::storage::TagBoard;

// Builds one client report per index: timestamps one second apart, `sent` growing by 10 per index
// and `received` always 12 below it, so `lost` stays 12 (for i = 3, sent 864 030 and received 864
// 018), while `rtt_avg_ns` and `rtt_max_ns` vary with i modulo 997 and 7919 so each tag carries
// its own gauges.
ClientStats report(std::uint64_t i) {
  ClientStats r;
  r.timestamp = 1'797'156'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000'000;
  r.uptime_ms = 86'400'000 + i * 1000;
  r.sent = 864'000 + i * 10;
  r.received = r.sent - 12;
  r.lost = 12;
  r.rtt_avg_ns = 251'000 + i % 997;
  r.rtt_min_ns = 180'000;
  r.rtt_max_ns = 900'000 + i % 7919;
  r.rtt_p50_ns = 240'000;
  r.rtt_p90_ns = 400'000;
  r.rtt_p95_ns = 500'000;
  r.rtt_p99_ns = 800'000;
  return r;
}

// Builds the scrape's inputs once: a client board sized to `client_tags`, each tag added and
// published once with its own report, five server tags published with the same record, and fresh
// counters.
kestrune::ops::Sources sources(std::size_t client_tags) {
  auto clients = std::make_shared<TagBoard<ClientStats>>(client_tags, 691'200);
  for (std::size_t i = 0; i < client_tags; ++i) {
    clients->add("probe-client-" + std::to_string(i))
        ->publish(report(i), 691'200, 5'000'000, 691'200 * sizeof(ClientStats),
                  std::chrono::steady_clock::now());
  }
  auto servers = std::make_shared<TagBoard<ServerStats>>(5, 691'200);
  for (int i = 0; i < 5; ++i) {
    ServerStats s;
    s.timestamp = 1'797'156'000'000'000'000;
    s.packets_received = s.packets_sent = 1'000'000;
    servers->add("probe-server-" + std::to_string(i))
        ->publish(s, 1000, 1000, 72'000, std::chrono::steady_clock::now());
  }
  kestrune::ops::Sources sources;
  sources.clients = clients;
  sources.servers = servers;
  sources.counters = std::make_shared<kestrune::ops::Counters>();
  return sources;
}

// Only the work inside the loop is timed: the snapshot of every published tag and the exposition
// text written from it; the boards are built beforehand.
void BM_Scrape(benchmark::State& state) {
  const auto tags = static_cast<std::size_t>(state.range(0));
  const auto from = sources(tags);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = kestrune::ops::write_exposition(kestrune::ops::take_snapshot(from));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["exposition_bytes"] = static_cast<double>(bytes);
  // Reckons 25 series per client tag and 12 per server tag, so 1 000 tags give 25 060 and 25 tags
  // give 685.
  state.counters["series"] = static_cast<double>(tags * 25 + 5 * 12);
}
BENCHMARK(BM_Scrape)->Arg(25)->Arg(1000)->Unit(benchmark::kMillisecond);

// Publishes the same record into one tag again and again; only the counter `n` changes between
// calls, and the time point stays fixed.
void BM_PublishAnInsert(benchmark::State& state) {
  PublishedTag<ClientStats> tag;
  const ClientStats record = report(1);
  std::uint64_t n = 0;
  const auto at = std::chrono::steady_clock::now();
  for (auto _ : state) {
    tag.publish(record, 1000, ++n, 176'000, at);
  }
}
BENCHMARK(BM_PublishAnInsert);

}  // namespace
