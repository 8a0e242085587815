#pragma once

// Aggregations of one tag's records for drawing, computed by its actor in one
// pass over the records they cover:
// - a series: the records of a time range in equal buckets, with the extremes
//   and means of the round-trip gauges and the counter deltas of each bucket,
//   so that a spike or a single lost packet shows at any zoom;
// - an overview: the newest record and the newest stretch of records.
//
// Counter deltas follow the window totals' rule: a record adds the increase
// of every counter since its predecessor (by sequence) when its uptime grew;
// otherwise the sender restarted in between, and the pair adds nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "models/records.hpp"
#include "storage/actor.hpp"

namespace kestrune::storage {

// The mean of the non-zero values added (0 means "no data"), rounded to the
// nearest integer; nothing when none was added.
class GaugeMean {
 public:
  void add(std::uint64_t value) noexcept {
    if (value == 0) return;
    sum_ += value;
    ++count_;
  }
  std::optional<std::uint64_t> value() const noexcept {
    if (count_ == 0) return std::nullopt;
    return static_cast<std::uint64_t>((sum_ + count_ / 2) / count_);
  }

  friend bool operator==(const GaugeMean&, const GaugeMean&) = default;

 private:
  unsigned __int128 sum_ = 0;
  std::uint64_t count_ = 0;
};

// The round-trip gauges of the client records of one bucket.
struct RttGauges {
  std::uint64_t min = 0;  // smallest non-zero rtt_min_ns; 0: none
  std::uint64_t max = 0;  // largest rtt_max_ns; 0: none
  GaugeMean avg, p50, p90, p95, p99;

  void add(const ClientStats& r) noexcept {
    if (r.rtt_min_ns != 0 && (min == 0 || r.rtt_min_ns < min)) min = r.rtt_min_ns;
    if (r.rtt_max_ns > max) max = r.rtt_max_ns;
    avg.add(r.rtt_avg_ns);
    p50.add(r.rtt_p50_ns);
    p90.add(r.rtt_p90_ns);
    p95.add(r.rtt_p95_ns);
    p99.add(r.rtt_p99_ns);
  }

  friend bool operator==(const RttGauges&, const RttGauges&) = default;
};

// Server records carry no gauges.
struct NoGauges {
  void add(const ServerStats&) noexcept {}
  friend bool operator==(const NoGauges&, const NoGauges&) = default;
};

template <class T>
using GaugesOf = std::conditional_t<std::is_same_v<T, ClientStats>, RttGauges, NoGauges>;

template <class T>
struct SeriesBucket {
  std::uint64_t records = 0;   // 0: nothing arrived in this stretch of time
  std::uint64_t restarts = 0;  // records whose uptime did not grow over their predecessor's
  typename T::Totals deltas{};
  GaugesOf<T> gauges{};

  friend bool operator==(const SeriesBucket&, const SeriesBucket&) = default;
};

// A range [from, to] of sender time cut into equal buckets; bucket i starts
// at from + i * bucket_ns. No buckets when the range holds nothing to draw.
template <class T>
struct Series {
  std::int64_t from = 0;
  std::int64_t to = 0;
  // Up to 2^64: one bucket over the whole clock range.
  unsigned __int128 bucket_ns = 0;
  std::vector<SeriesBucket<T>> buckets;

  // The bucket of an instant of the range. The offset always fits 64 bits,
  // and a width that does not is the one bucket of the whole clock range:
  // a 64-bit division does, at a fraction of the cost of a 128-bit one.
  std::size_t bucket_of(std::int64_t t) const noexcept {
    const std::uint64_t offset = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(from);
    if (bucket_ns > std::numeric_limits<std::uint64_t>::max()) return 0;
    return static_cast<std::size_t>(offset / static_cast<std::uint64_t>(bucket_ns));
  }

  friend bool operator==(const Series&, const Series&) = default;
};

// The empty buckets of [from, to] (from <= to): as many as `points` allows.
// Each is at least as wide as needed, rounded up to whole seconds,
// milliseconds or microseconds once it is wider than one, so that bucket
// starts fall on readable instants.
template <class T>
Series<T> empty_series(std::int64_t from, std::int64_t to, std::size_t points) {
  Series<T> series;
  series.from = from;
  series.to = to;
  const auto span = static_cast<unsigned __int128>(static_cast<__int128>(to) - from) + 1;
  series.bucket_ns = (span + points - 1) / points;
  for (const unsigned __int128 unit : {1'000'000'000, 1'000'000, 1'000}) {
    if (series.bucket_ns > unit) {
      series.bucket_ns = (series.bucket_ns + unit - 1) / unit * unit;
      break;
    }
  }
  series.buckets.resize(static_cast<std::size_t>((span + series.bucket_ns - 1) / series.bucket_ns));
  return series;
}

namespace detail {

inline bool within(std::int64_t t, std::int64_t lower, std::int64_t upper) noexcept {
  return t >= lower && t <= upper;
}

// Adds every record of `buffer` whose timestamp lies in [lower, upper] to
// the series' buckets; returns the smallest and largest such timestamp
// (nothing when there is none), and whether every one of them fell inside
// the series' range.
template <class T>
std::optional<std::pair<std::int64_t, std::int64_t>> fill(const RingBuffer<T>& buffer,
                                                          std::int64_t lower, std::int64_t upper,
                                                          Series<T>& series, bool& all_inside) {
  std::optional<std::pair<std::int64_t, std::int64_t>> extent;
  all_inside = true;
  const T* previous = nullptr;
  buffer.scan(QueryDirection::Forward, [&](const T& record, std::uint64_t) {
    const std::int64_t t = record.timestamp;
    if (within(t, lower, upper)) {
      if (!extent) {
        extent.emplace(t, t);
      } else {
        extent->first = std::min(extent->first, t);
        extent->second = std::max(extent->second, t);
      }
      if (!series.buckets.empty() && within(t, series.from, series.to)) {
        SeriesBucket<T>& bucket = series.buckets[series.bucket_of(t)];
        ++bucket.records;
        bucket.gauges.add(record);
        if (previous != nullptr) {
          if (previous->uptime_ms < record.uptime_ms) {
            bucket.deltas = add_delta(bucket.deltas, delta_to(record, *previous));
          } else {
            ++bucket.restarts;
          }
        }
      } else {
        all_inside = false;
      }
    }
    previous = &record;
    return true;
  });
  return extent;
}

}  // namespace detail

// The records whose sender timestamps lie in [from, to] in at most `points`
// (>= 1) buckets. A missing bound is the records' own extent: the range then
// starts at the earliest or ends at the latest timestamp among them. Each
// record counts in the bucket of its timestamp, together with the deltas
// since its predecessor, which may lie before the range.
template <class T>
Series<T> make_series(const RingBuffer<T>& buffer, std::optional<std::int64_t> from,
                      std::optional<std::int64_t> to, std::size_t points) {
  const std::int64_t lower = from.value_or(std::numeric_limits<std::int64_t>::min());
  const std::int64_t upper = to.value_or(std::numeric_limits<std::int64_t>::max());
  if (lower > upper) return {};
  if (from && to) {
    Series<T> series = empty_series<T>(lower, upper, points);
    bool all_inside = true;
    detail::fill(buffer, lower, upper, series, all_inside);
    return series;
  }
  if (buffer.empty()) return {};
  // A missing bound is first taken from the oldest and newest records: when
  // the sender's clock only moved forward, that is the extent and one pass
  // does. Otherwise the pass has found the extent, and a second one fills
  // the buckets.
  const BufferMetadata metadata = buffer.metadata();
  const std::int64_t first_guess = from ? lower : std::max(lower, metadata.oldest_timestamp);
  const std::int64_t last_guess = to ? upper : std::min(upper, metadata.newest_timestamp);
  Series<T> series;
  if (first_guess <= last_guess) series = empty_series<T>(first_guess, last_guess, points);
  bool all_inside = true;
  const auto extent = detail::fill(buffer, lower, upper, series, all_inside);
  if (!extent) return {};
  const std::int64_t first = from ? lower : extent->first;
  const std::int64_t last = to ? upper : extent->second;
  if (all_inside && !series.buckets.empty() && first == series.from && last == series.to) {
    return series;
  }
  series = empty_series<T>(first, last, points);
  detail::fill(buffer, lower, upper, series, all_inside);
  return series;
}

// The newest stretch of a tag's records: walking back from the newest record
// (by sequence), every record up to the first one older than the newest
// record's timestamp minus the window.
template <class T>
struct Overview {
  static constexpr std::size_t sparkline_points = 30;

  Record<T> latest;
  std::size_t window_records = 0;
  // The counter deltas between the records of the stretch.
  typename T::Totals window{};
  // The mean spacing of the stretch's records; nothing with fewer than two
  // or no time between them.
  std::optional<std::int64_t> interval_ns;
  // The window cut into sparkline_points buckets: clients the mean p50 round
  // trip of each, servers the packets received; nothing where no record is.
  std::vector<std::optional<std::uint64_t>> sparkline;

  friend bool operator==(const Overview&, const Overview&) = default;
};

// The overview of a buffer that holds records, over `window_ns` (>= 1).
template <class T>
Overview<T> make_overview(const RingBuffer<T>& buffer, std::int64_t window_ns) {
  Overview<T> out;
  constexpr std::size_t points = Overview<T>::sparkline_points;
  const std::uint64_t newest_sequence = buffer.next_sequence() - 1;
  const T& newest = buffer.at(newest_sequence);
  out.latest = Record<T>{newest_sequence, newest};
  const std::int64_t top = newest.timestamp;
  const std::int64_t bottom = top < std::numeric_limits<std::int64_t>::min() + window_ns
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : top - window_ns;
  const auto span = static_cast<unsigned __int128>(static_cast<__int128>(top) - bottom) + 1;
  // Records stamped after the newest one (its clock went back) go into the
  // last bucket.
  auto bucket_of = [&](std::int64_t t) {
    if (t > top) return points - 1;
    const auto offset = static_cast<unsigned __int128>(static_cast<__int128>(t) - bottom);
    return static_cast<std::size_t>(offset * points / span);
  };
  std::array<std::uint64_t, points> seen{};
  std::array<GaugeMean, points> p50{};
  std::array<std::uint64_t, points> received{};
  std::int64_t oldest = top;
  const T* later = nullptr;
  buffer.scan(QueryDirection::Backward, [&](const T& record, std::uint64_t) {
    if (record.timestamp < bottom) return false;
    ++out.window_records;
    oldest = record.timestamp;
    const std::size_t bucket = bucket_of(record.timestamp);
    ++seen[bucket];
    if constexpr (std::is_same_v<T, ClientStats>) p50[bucket].add(record.rtt_p50_ns);
    if (later != nullptr && record.uptime_ms < later->uptime_ms) {
      const auto delta = delta_to(*later, record);
      out.window = add_delta(out.window, delta);
      if constexpr (std::is_same_v<T, ServerStats>) {
        received[bucket_of(later->timestamp)] += delta.packets_received;
      }
    }
    later = &record;
    return true;
  });
  if (out.window_records >= 2 && top > oldest) {
    out.interval_ns = static_cast<std::int64_t>((static_cast<__int128>(top) - oldest) /
                                                static_cast<__int128>(out.window_records - 1));
  }
  out.sparkline.resize(points);
  for (std::size_t i = 0; i < points; ++i) {
    if (seen[i] == 0) continue;
    if constexpr (std::is_same_v<T, ClientStats>) {
      out.sparkline[i] = p50[i].value();
    } else {
      out.sparkline[i] = received[i];
    }
  }
  return out;
}

}  // namespace kestrune::storage
