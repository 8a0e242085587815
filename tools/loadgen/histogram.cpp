#include "loadgen/histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kestrune::loadgen {

// Values below sub_count get one bucket each; above, the exponent e is how
// far the value must be shifted to keep its top sub_bits + 1 bits.
LatencyHistogram::LatencyHistogram() : buckets_(sub_count * (64 - sub_bits + 1), 0) {}

std::size_t LatencyHistogram::index_of(std::uint64_t nanos) noexcept {
  if (nanos < sub_count) return static_cast<std::size_t>(nanos);
  const unsigned e = static_cast<unsigned>(std::bit_width(nanos)) - 1 - sub_bits;
  const std::uint64_t top = nanos >> e;  // sub_count .. 2 * sub_count - 1
  return static_cast<std::size_t>(sub_count + e * sub_count + (top - sub_count));
}

std::uint64_t LatencyHistogram::upper_bound_of(std::size_t index) noexcept {
  if (index < sub_count) return index;
  const std::uint64_t e = (index - sub_count) / sub_count;
  const std::uint64_t top = (index - sub_count) % sub_count + sub_count;
  return ((top + 1) << e) - 1;
}

void LatencyHistogram::record(std::uint64_t nanos) noexcept {
  ++buckets_[index_of(nanos)];
  ++count_;
  max_ = std::max(max_, nanos);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::percentile(double q) const noexcept {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the sample asked for, 1-based: at least one sample.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) return std::min(upper_bound_of(i), max_);
  }
  return max_;
}

}  // namespace kestrune::loadgen
