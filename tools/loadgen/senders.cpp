/*
 * Simulated probe processes write their reports as JSON text, driven by a seeded pseudo-random
 * generator, so the same seed gives the same stream of reports. For each report, next_report may
 * first end or crash the current process and start a new one. It then moves the synthetic clock
 * and uptime forward, writes the shared header and hands off to write_client or write_server.
 * Those two add to cumulative counters that restart() sets back to zero. Every member is written
 * as "key":value followed by a comma, and next_report turns the last comma into the closing brace.
 */
#include "loadgen/senders.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace kestrune::loadgen {

// Adds a fixed odd increment to the state, then mixes the result with xor-shifts and multiplies,
// so each call advances the state exactly once.
std::uint64_t Random::next() noexcept {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double Random::uniform() noexcept {
  // Keeps the top 53 bits and scales them by 2^-53, so every result is exactly representable and
  // the largest is just below 1.
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

std::uint64_t Random::between(std::uint64_t low, std::uint64_t high) noexcept {
  if (high <= low) return low;
  // For example, between(1, 3) gives 1 + next() % 3, which is one of 1, 2 or 3.
  return low + next() % (high - low + 1);
}

namespace {

void append_u64(std::string& out, std::uint64_t value) {
  char digits[24];
  // A uint64 has at most 20 decimal digits, so the buffer is big enough. to_chars writes no
  // terminator, so the pointer it returns marks the end of the range to append.
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Fills the digits from the right and pads with zeros: 7 at width 2 gives "07". Digits beyond
// width are dropped, so 2024 at width 2 gives "24". Width must not exceed 12.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[12];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// "key":value,
void member(std::string& out, std::string_view key, std::uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  append_u64(out, value);
  out += ',';
}

std::uint64_t scale(std::uint64_t value, Random& random, double low, double high) {
  // Multiplies by a factor drawn from [low, high) and truncates. For example, 1000 with 0.98 and
  // 1.02 gives 980 to 1019.
  return static_cast<std::uint64_t>(static_cast<double>(value) *
                                    (low + (high - low) * random.uniform()));
}

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t days, int& year, unsigned& month, unsigned& day) {
  // Counts days from 0000-03-01 so that any leap day falls at the end of a counted year. Era is
  // floor-divided so that negative inputs land in the right 400-year block. Trace for days 0: doe
  // 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

void append_timestamp(std::string& out, std::int64_t nanos) {
  constexpr std::int64_t per_second = 1'000'000'000;
  std::int64_t seconds = nanos / per_second;
  std::int64_t fraction = nanos % per_second;
  // C++ division truncates toward zero, so a negative remainder is moved back into range. Nanos -1
  // becomes 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += per_second;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  int year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  append_digits(out, static_cast<unsigned>(year), 4);
  out += '-';
  append_digits(out, month, 2);
  out += '-';
  append_digits(out, day, 2);
  out += 'T';
  append_digits(out, static_cast<unsigned>(in_day / 3600), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(in_day / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(in_day % 60), 2);
  out += '.';
  append_digits(out, static_cast<unsigned>(fraction), 9);
  out += 'Z';
}

Sender::Sender(SenderKind kind, std::string tag, const SenderOptions& options, std::uint64_t seed)
    : kind_(kind),
      tag_(std::move(tag)),
      options_(options),
      random_(seed),
      clock_nanos_(options.start_nanos) {
  // restart() draws the process's rates before the start offset is drawn, so the seed fixes both
  // of them.
  restart();
  // Senders do not start in step: spread the first clocks over an interval.
  clock_nanos_ += static_cast<std::int64_t>(random_.between(0, options_.interval_ms)) * 1'000'000;
}

// Zeroes uptime, all counters and the lifetime gauges. Clients draw 1–50 packets/s, a base RTT of
// 80µs–60ms and a loss rate in [0, 1%). Servers draw only 50–1000 packets/s.
void Sender::restart() {
  uptime_ms_ = 0;
  client_ = {};
  server_ = {};
  lifetime_ = {};
  if (kind_ == SenderKind::Client) {
    packets_per_second_ = random_.between(1, 50);
    base_rtt_ns_ = random_.between(80'000, 60'000'000);
    loss_rate_ = random_.uniform() * 0.01;
  } else {
    packets_per_second_ = random_.between(50, 1'000);
  }
}

void Sender::next_report(std::string& out) {
  bool final = false;
  if (restart_next_) {
    // The process ended with its final report; a new one starts a little later.
    restart_next_ = false;
    // This is the first report of the new process, 1–30 s after the final one, so uptime restarts
    // from the step below.
    restart();
    clock_nanos_ += static_cast<std::int64_t>(random_.between(1'000, 30'000)) * 1'000'000;
  } else if (options_.restart_every != 0 && reports_ != 0 &&
             random_.chance(1.0 / static_cast<double>(options_.restart_every))) {
    if (random_.chance(0.5)) {
      final = true;  // a clean stop: this report is the last of the process
      restart_next_ = true;
    } else {
      // The restart happens before this report is written, so the report already shows fresh
      // counters and uptime.
      restart();  // a crash: no final report, the new process just starts over
      clock_nanos_ += static_cast<std::int64_t>(random_.between(1'000, 30'000)) * 1'000'000;
    }
  }
  // A final report comes part way through an interval.
  const std::uint64_t step =
      final ? random_.between(1, options_.interval_ms) : options_.interval_ms;
  // The clock and uptime move by the same step, so the first report of a process shows an uptime
  // equal to one step.
  clock_nanos_ += static_cast<std::int64_t>(step) * 1'000'000;
  uptime_ms_ += step;
  ++reports_;
  // clear() keeps the capacity, so once the string is warm no reallocation happens.
  out.clear();
  out += "{\"tag\":\"";
  out += tag_;
  out += "\",\"timestamp\":\"";
  append_timestamp(out, clock_nanos_);
  out += "\",\"event\":\"";
  out += final ? "final" : "stats";
  out += "\",";
  member(out, "uptime_ms", uptime_ms_);
  if (kind_ == SenderKind::Client) {
    write_client(out, final, step);
  } else {
    write_server(out, final, step);
  }
  // uptime_ms is always written, so the last character is always a comma and can become the
  // closing brace.
  out.back() = '}';
}

void Sender::write_client(std::string& out, bool final, std::uint64_t step) {
  auto& c = client_;
  // Expected packets are whole per step. For example, 20 packets/s over 10000 ms gives 200, which
  // is then scaled to 196–203.
  std::uint64_t packets = scale(packets_per_second_ * step / 1000, random_, 0.98, 1.02);
  if (random_.chance(0.001)) {
    // Capped at packets, so the subtraction cannot go below zero.
    const std::uint64_t failed = std::min(packets, random_.between(1, 3));
    c.send_error += failed;
    packets -= failed;
  }
  std::uint64_t lost =
      static_cast<std::uint64_t>(static_cast<double>(packets) * loss_rate_ + random_.uniform());
  if (random_.chance(0.002)) lost += packets / 10;  // a burst
  // The cap keeps packets - lost from going negative, both here and in samples below.
  lost = std::min(lost, packets);
  const std::uint64_t duplicated = random_.chance(0.01) ? 1 : 0;
  c.sent += packets;
  // A duplicate counts as received, so received can exceed sent - lost by one.
  c.received += packets - lost + duplicated;
  c.lost += lost;
  c.duplicated += duplicated;
  if (random_.chance(0.02)) c.reordered += random_.between(1, 2);
  if (random_.chance(0.001)) ++c.too_low;
  if (random_.chance(0.001)) ++c.too_high;
  if (random_.chance(0.0005)) ++c.recv_error;
  if (random_.chance(0.0005)) c.icmp_port_unreachable += random_.between(1, 5);
  if (random_.chance(0.0002)) ++c.icmp_host_unreachable;
  if (random_.chance(0.0001)) ++c.icmp_network_unreachable;

  // Gauges of this interval; all 0 when nothing came back.
  std::uint64_t min = 0, max = 0, avg = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0;
  const std::uint64_t samples = packets - lost;
  if (samples > 0) {
    min = scale(base_rtt_ns_, random_, 0.85, 0.98);
    p50 = scale(base_rtt_ns_, random_, 1.0, 1.08);
    p90 = scale(p50, random_, 1.1, 1.3);
    p95 = scale(p90, random_, 1.02, 1.1);
    p99 = scale(p95, random_, 1.05, 1.5);
    max = scale(p99, random_, 1.0, 2.0);
    avg = scale(p50, random_, 1.02, 1.1);
    auto& l = lifetime_;
    // rtt_min starts at 0, so the first interval with samples sets it directly instead of taking a
    // min.
    l.rtt_min = l.samples == 0 ? min : std::min(l.rtt_min, min);
    l.rtt_max = std::max(l.rtt_max, max);
    // The average is weighted by samples, so the final avg is a mean per sample and not per
    // interval.
    l.rtt_sum += avg * samples;
    // Lifetime percentiles as running, sample-weighted means of the interval ones.
    const std::uint64_t total = l.samples + samples;
    // For example, an old p50 of 1000 over 100 samples blended with 2000 over 300 gives (100000 +
    // 600000) / 400 = 1750.
    auto blend = [&](std::uint64_t old_value, std::uint64_t value) {
      return static_cast<std::uint64_t>(
          (static_cast<double>(old_value) * static_cast<double>(l.samples) +
           static_cast<double>(value) * static_cast<double>(samples)) /
          static_cast<double>(total));
    };
    l.p50 = blend(l.p50, p50);
    l.p90 = blend(l.p90, p90);
    l.p95 = blend(l.p95, p95);
    l.p99 = blend(l.p99, p99);
    l.samples = total;
  }
  // If a process never got a sample, every lifetime gauge is still 0 and so is avg.
  if (final) {
    // A final report states the gauges over the process's whole life.
    const auto& l = lifetime_;
    min = l.rtt_min;
    max = l.rtt_max;
    avg = l.samples == 0 ? 0 : l.rtt_sum / l.samples;
    p50 = l.p50;
    p90 = l.p90;
    p95 = l.p95;
    p99 = l.p99;
  }

  member(out, "sent", c.sent);
  member(out, "received", c.received);
  member(out, "rtt_avg_ns", avg);
  member(out, "rtt_min_ns", min);
  member(out, "rtt_max_ns", max);
  // With percentiles off, the four keys are left out completely rather than written as zero.
  if (options_.percentiles) {
    member(out, "rtt_p50_ns", p50);
    member(out, "rtt_p90_ns", p90);
    member(out, "rtt_p95_ns", p95);
    member(out, "rtt_p99_ns", p99);
  }
  member(out, "lost", c.lost);
  member(out, "reordered", c.reordered);
  member(out, "duplicated", c.duplicated);
  member(out, "too_low", c.too_low);
  member(out, "too_high", c.too_high);
  member(out, "send_error", c.send_error);
  member(out, "recv_error", c.recv_error);
  member(out, "icmp_port_unreachable", c.icmp_port_unreachable);
  member(out, "icmp_host_unreachable", c.icmp_host_unreachable);
  member(out, "icmp_network_unreachable", c.icmp_network_unreachable);
}

// The final flag is ignored, so server reports stay the same at shutdown apart from the event
// field.
void Sender::write_server(std::string& out, bool, std::uint64_t step) {
  auto& s = server_;
  const std::uint64_t received = scale(packets_per_second_ * step / 1000, random_, 0.95, 1.05);
  std::uint64_t unanswered = 0;
  if (random_.chance(0.001)) {
    // Capped at received, so unanswered never exceeds received.
    const std::uint64_t n = std::min(received, random_.between(1, 4));
    s.invalid_key += n;
    unanswered += n;
  }
  // These guards keep unanswered + failed ≤ received, so the packets_sent increment below never
  // wraps.
  if (random_.chance(0.001) && unanswered < received) {
    ++s.decode_error;
    ++unanswered;
  }
  std::uint64_t failed = 0;
  if (random_.chance(0.0005) && unanswered < received) {
    failed = 1;
    ++s.send_error;
  }
  // recv_error is drawn on its own and does not change any packet count.
  if (random_.chance(0.0005)) ++s.recv_error;
  s.packets_received += received;
  s.packets_sent += received - unanswered - failed;

  member(out, "packets_received", s.packets_received);
  member(out, "packets_sent", s.packets_sent);
  member(out, "invalid_key", s.invalid_key);
  member(out, "decode_error", s.decode_error);
  member(out, "recv_error", s.recv_error);
  member(out, "send_error", s.send_error);
}

}  // namespace kestrune::loadgen
