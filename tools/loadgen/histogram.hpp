#pragma once

// Latency histogram with log-linear buckets: exact below 128 ns, then 128
// buckets per power of two, so any reported percentile is within 1% of the
// true sample (and never below it). Fixed size, so recording never allocates.

#include <cstdint>
#include <vector>

namespace kestrune::loadgen {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void record(std::uint64_t nanos) noexcept;
  void merge(const LatencyHistogram& other);

  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t max() const noexcept { return max_; }
  // The smallest bucket bound at or below which a fraction q (0 to 1) of the
  // samples lie, capped at the largest sample; 0 when empty.
  std::uint64_t percentile(double q) const noexcept;

 private:
  static constexpr unsigned sub_bits = 7;
  static constexpr std::uint64_t sub_count = std::uint64_t{1} << sub_bits;

  static std::size_t index_of(std::uint64_t nanos) noexcept;
  static std::uint64_t upper_bound_of(std::size_t index) noexcept;

  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace kestrune::loadgen
