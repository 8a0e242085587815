#pragma once

// Deterministic record streams for the storage tests, the fuzz target and the
// benchmarks: a realistic sender (regular reports with wake-up jitter, growing
// counters, loss in bursts, restarts, clock steps, ordered round-trip gauges)
// and hostile records (extreme and random 64-bit fields).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "models/records.hpp"

namespace kestrune::storage::testing {

// SplitMix64: the same stream for the same seed on every platform.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) noexcept { return n == 0 ? 0 : next() % n; }
  double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) noexcept { return uniform() < p; }

 private:
  std::uint64_t state_;
};

// A 64-bit value that is often an edge: 0, 1, the extremes of u64 and i64.
inline std::uint64_t edgy_value(SplitMix& random) {
  static constexpr std::array<std::uint64_t, 6> edges = {
      0,
      1,
      std::numeric_limits<std::uint64_t>::max(),
      std::numeric_limits<std::uint64_t>::max() - 1,
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()),
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
  switch (random.below(4)) {
    case 0:
      return edges[random.below(edges.size())];
    case 1:
      return random.below(1000);
    default:
      return random.next();
  }
}

inline ClientStats wild_client(SplitMix& random) {
  ClientStats r;
  r.timestamp = static_cast<std::int64_t>(edgy_value(random));
  r.event = random.chance(0.5) ? EventKind::Stats : EventKind::Final;
  for (std::uint64_t* f : {&r.uptime_ms,
                           &r.sent,
                           &r.received,
                           &r.rtt_avg_ns,
                           &r.rtt_min_ns,
                           &r.rtt_max_ns,
                           &r.rtt_p50_ns,
                           &r.rtt_p90_ns,
                           &r.rtt_p95_ns,
                           &r.rtt_p99_ns,
                           &r.lost,
                           &r.reordered,
                           &r.duplicated,
                           &r.too_low,
                           &r.too_high,
                           &r.send_error,
                           &r.recv_error,
                           &r.icmp_port_unreachable,
                           &r.icmp_host_unreachable,
                           &r.icmp_network_unreachable})
    *f = edgy_value(random);
  return r;
}

inline ServerStats wild_server(SplitMix& random) {
  ServerStats r;
  r.timestamp = static_cast<std::int64_t>(edgy_value(random));
  r.event = random.chance(0.5) ? EventKind::Stats : EventKind::Final;
  for (std::uint64_t* f : {&r.uptime_ms, &r.packets_received, &r.packets_sent, &r.invalid_key,
                           &r.decode_error, &r.recv_error, &r.send_error})
    *f = edgy_value(random);
  return r;
}

struct SenderOptions {
  std::int64_t interval_ns = 1'000'000'000;
  std::uint64_t probes_per_report = 10;
  // Each gauge with its own noise instead of the order statistics of the
  // report's samples.
  bool independent_gauges = false;
  double restart_chance = 1.0 / 40'000;
  double loss_burst_chance = 0.002;
  double clock_step_chance = 1.0 / 80'000;
};

// One sender's reports, in the order it sends them.
class RealisticSender {
 public:
  explicit RealisticSender(std::uint64_t seed, SenderOptions options = {})
      : random_(seed), options_(options) {
    base_rtt_ns_ = 500'000 + random_.below(5'000'000);
    clock_ns_ = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(random_.below(1'000'000'000));
    uptime_ms_ = 1000 + random_.below(100'000);
  }

  ClientStats next_client() {
    ClientStats r;
    advance();
    // A final report is the last before a restart, which the next one shows.
    if (random_.chance(options_.restart_chance)) {
      r.event = EventKind::Final;
      restart_pending_ = true;
    }
    r.timestamp = timestamp_;
    r.uptime_ms = uptime_ms_;
    const std::uint64_t probes = options_.probes_per_report;
    sent_ += probes;
    std::uint64_t lost_now = 0;
    if (burst_left_ > 0) {
      lost_now = std::min<std::uint64_t>(probes, burst_left_);
      burst_left_ -= lost_now;
    } else if (random_.chance(options_.loss_burst_chance)) {
      burst_left_ = 1 + random_.below(probes * 3);
    }
    lost_ += lost_now;
    if (random_.chance(0.001)) ++reordered_;
    if (random_.chance(0.0005)) ++duplicated_;
    received_ += probes - lost_now;
    r.sent = sent_;
    r.received = received_;
    r.lost = lost_;
    r.reordered = reordered_;
    r.duplicated = duplicated_;
    if (random_.chance(0.0002)) ++send_error_;
    r.send_error = send_error_;
    fill_gauges(r, probes - lost_now);
    return r;
  }

  ServerStats next_server() {
    ServerStats r;
    advance();
    if (random_.chance(options_.restart_chance)) {
      r.event = EventKind::Final;
      restart_pending_ = true;
    }
    r.timestamp = timestamp_;
    r.uptime_ms = uptime_ms_;
    const std::uint64_t packets = options_.probes_per_report * 20 + random_.below(5);
    sent_ += packets;
    received_ += packets + (random_.chance(0.01) ? 1 : 0);
    if (random_.chance(0.001)) ++lost_;  // invalid keys
    r.packets_received = received_;
    r.packets_sent = sent_;
    r.invalid_key = lost_;
    return r;
  }

 private:
  // The next report's time and uptime: one interval later plus wake-up
  // latency, sometimes a clock step, and after a final report a restart.
  void advance() {
    if (restart_pending_) {
      restart_pending_ = false;
      uptime_ms_ = 500 + random_.below(1000);
      clock_ns_ += 2'000'000'000 + static_cast<std::int64_t>(random_.below(8'000'000'000));
      sent_ = received_ = lost_ = reordered_ = duplicated_ = send_error_ = 0;
    }
    clock_ns_ += options_.interval_ns;
    uptime_ms_ += static_cast<std::uint64_t>(options_.interval_ns / 1'000'000);
    if (random_.chance(options_.clock_step_chance))
      clock_ns_ += static_cast<std::int64_t>(random_.below(100'000'000)) - 50'000'000;
    // Wake-up latency: exponential with a mean of 150 µs, hiccups now and then.
    auto latency = static_cast<std::int64_t>(-150'000.0 * std::log(1.0 - random_.uniform()));
    if (random_.chance(0.002)) latency += static_cast<std::int64_t>(random_.below(50'000'000));
    timestamp_ = clock_ns_ + latency;
  }

  std::uint64_t jittered() {
    // About ±20 % around the sender's base.
    const double factor = std::exp(0.2 * (random_.uniform() + random_.uniform() - 1.0) * 1.7);
    return static_cast<std::uint64_t>(static_cast<double>(base_rtt_ns_) * factor);
  }

  void fill_gauges(ClientStats& r, std::uint64_t samples) {
    if (samples == 0) return;  // no answer in this report: gauges stay 0
    if (options_.independent_gauges) {
      std::array<std::uint64_t, 7> g;
      for (auto& v : g) v = jittered();
      std::sort(g.begin(), g.end());
      r.rtt_min_ns = g[0];
      r.rtt_p50_ns = g[1];
      r.rtt_avg_ns = g[2];
      r.rtt_p90_ns = g[3];
      r.rtt_p95_ns = g[4];
      r.rtt_p99_ns = g[5];
      r.rtt_max_ns = g[6];
      return;
    }
    std::array<std::uint64_t, 64> s;
    const std::size_t n = std::min<std::uint64_t>(samples, s.size());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += s[i] = jittered();
    std::sort(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    auto pick = [&](double q) {
      return s[static_cast<std::size_t>(q * static_cast<double>(n - 1) + 0.5)];
    };
    r.rtt_min_ns = s[0];
    r.rtt_max_ns = s[n - 1];
    r.rtt_avg_ns = sum / n;
    r.rtt_p50_ns = pick(0.5);
    r.rtt_p90_ns = pick(0.9);
    r.rtt_p95_ns = pick(0.95);
    r.rtt_p99_ns = pick(0.99);
  }

  SplitMix random_;
  SenderOptions options_;
  std::uint64_t base_rtt_ns_ = 0;
  std::int64_t clock_ns_ = 0;
  std::int64_t timestamp_ = 0;
  std::uint64_t uptime_ms_ = 0;
  std::uint64_t sent_ = 0, received_ = 0, lost_ = 0, reordered_ = 0, duplicated_ = 0;
  std::uint64_t send_error_ = 0;
  std::uint64_t burst_left_ = 0;
  bool restart_pending_ = false;
};

}  // namespace kestrune::storage::testing
