#pragma once

// Simulated pingrove senders: each one is a probe process (a client that
// probes a server, or a server answering probes) whose reports look like the
// real thing: cumulative counters that only grow while the process lives,
// round-trip gauges and percentiles around a per-sender base RTT, and now and
// then a restart, announced by a "final" report or not (a crash), after which
// uptime and counters start again from zero.

#include <cstdint>
#include <string>

namespace kestrune::loadgen {

// splitmix64: small, fast and good enough to make traffic look varied.
class Random {
 public:
  explicit Random(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t next() noexcept;
  // Uniform in [0, 1).
  double uniform() noexcept;
  // Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) noexcept;
  bool chance(double probability) noexcept { return uniform() < probability; }

 private:
  std::uint64_t state_;
};

enum class SenderKind { Client, Server };

struct SenderOptions {
  // The sender clock of the first report, in nanoseconds since the epoch.
  std::int64_t start_nanos = 0;
  // How far the sender clock and uptime move between two reports, whatever
  // the real pace of the run.
  std::uint64_t interval_ms = 10'000;
  // Mean number of reports between restarts; 0 means the process never restarts.
  std::uint64_t restart_every = 5'000;
  // Clients only: older senders leave out the four percentile gauges.
  bool percentiles = true;
};

class Sender {
 public:
  Sender(SenderKind kind, std::string tag, const SenderOptions& options, std::uint64_t seed);

  // Replaces `out` with the JSON body of the next report and moves the
  // simulated process on. Reuses out's storage: no allocation once warm.
  void next_report(std::string& out);

  SenderKind kind() const noexcept { return kind_; }
  const std::string& tag() const noexcept { return tag_; }
  std::uint64_t reports() const noexcept { return reports_; }

 private:
  struct Lifetime {  // what a "final" report states about the whole process
    std::uint64_t rtt_min = 0, rtt_max = 0, rtt_sum = 0, samples = 0;
    std::uint64_t p50 = 0, p90 = 0, p95 = 0, p99 = 0;
  };
  struct ClientCounters {
    std::uint64_t sent = 0, received = 0, lost = 0, reordered = 0, duplicated = 0, too_low = 0,
                  too_high = 0, send_error = 0, recv_error = 0, icmp_port_unreachable = 0,
                  icmp_host_unreachable = 0, icmp_network_unreachable = 0;
  };
  struct ServerCounters {
    std::uint64_t packets_received = 0, packets_sent = 0, invalid_key = 0, decode_error = 0,
                  recv_error = 0, send_error = 0;
  };

  void restart();
  void write_client(std::string& out, bool final, std::uint64_t step_ms);
  void write_server(std::string& out, bool final, std::uint64_t step_ms);

  SenderKind kind_;
  std::string tag_;
  SenderOptions options_;
  Random random_;
  std::int64_t clock_nanos_;
  std::uint64_t uptime_ms_ = 0;
  std::uint64_t reports_ = 0;
  bool restart_next_ = false;  // the previous report was the last of its process
  // Per-process character: packets per second, base RTT, loss rate.
  std::uint64_t packets_per_second_ = 10;
  std::uint64_t base_rtt_ns_ = 1'000'000;
  double loss_rate_ = 0.001;
  ClientCounters client_;
  ServerCounters server_;
  Lifetime lifetime_;
};

// RFC 3339 in UTC with nine fraction digits, as pingrove writes it.
void append_timestamp(std::string& out, std::int64_t nanos);

}  // namespace kestrune::loadgen
