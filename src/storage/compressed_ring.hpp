#pragma once

// CompressedRing: the same ring of a tag's newest records as RingBuffer, with
// the same sequences, capacity and answers, but holding all except the newest
// few records in compact sealed blocks (see block_codec.hpp).
//
// Layout. Sequences are grouped in blocks of a fixed count N: block k holds
// sequences [k*N, (k+1)*N). The newest, incomplete block is the open block, a
// plain array that push appends to; the first push after it fills up seals it
// into an immutable encoded block, held through shared_ptr<const> so that a
// later snapshot may share it. Each sealed block keeps its first sequence and
// its smallest and largest timestamp, which lets time-range scans skip blocks
// without decoding them for any order of timestamps.
//
// The ring's count and oldest sequence never come from the blocks: they are
// kept exactly as in RingBuffer. The oldest sealed block may still hold up to
// N-1 records that already left the window; every read is clamped to
// [oldest_sequence(), next_sequence()), so they are never returned. A block is
// dropped once all of its records have left.
//
// Differences from RingBuffer's interface:
//  - at() returns the record by value: a sealed record exists only as a
//    decoded copy.
//  - push() allocates when it seals a block and may throw std::bad_alloc; the
//    ring is then unchanged.
//  - scan() decodes each sealed block into one of two alternating buffers: the
//    reference handed to fn stays valid until fn has been called for the
//    following record (so a callback may keep a pointer to the previous
//    record, never to older ones).
//  - Const reads keep a decoded copy of the last block at() touched (the
//    actor's eviction reads hit the same block on every push), so even const
//    calls must stay on the owning actor.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/records.hpp"
#include "storage/actor.hpp"
#include "storage/block_codec.hpp"

namespace kestrune::storage {

// Records per sealed block unless told otherwise: 128, or the largest power of
// two within a smaller capacity, so that a small ring still seals blocks.
inline std::size_t default_block_records(std::size_t capacity) noexcept {
  return std::max<std::size_t>(1, std::min<std::size_t>(128, std::bit_floor(capacity)));
}

template <TimeQueryable T>
class CompressedRing {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  using Clock = std::chrono::steady_clock;

  // capacity must be at least 1; block_records 0 picks default_block_records.
  explicit CompressedRing(std::size_t capacity, std::size_t block_records = 0)
      : capacity_(capacity),
        block_(block_records == 0 ? default_block_records(capacity) : block_records),
        last_insert_(Clock::now()) {
    if (capacity == 0) throw std::invalid_argument("ring buffer capacity must be at least 1");
  }

  CompressedRing(CompressedRing&&) noexcept = default;
  CompressedRing& operator=(CompressedRing&&) noexcept = default;
  CompressedRing(const CompressedRing&) = delete;
  CompressedRing& operator=(const CompressedRing&) = delete;

  // Stores the record under the next sequence, the oldest record leaving when
  // full, and returns that sequence.
  std::uint64_t push(const T& record) {
    if (open_.size() == block_) seal();
    // Grown by doubling up to exactly one block (a new tag stays small).
    if (open_.size() == open_.capacity())
      open_.reserve(std::min(block_, std::max<std::size_t>(8, 2 * open_.capacity())));
    open_.push_back(record);
    if (count_ < capacity_) ++count_;
    last_insert_ = Clock::now();
    const std::uint64_t sequence = next_sequence_++;
    const std::uint64_t oldest = oldest_sequence();
    while (!sealed_.empty() && sealed_.front().first_sequence + block_ <= oldest) {
      sealed_bytes_ -= block_overhead + sealed_.front().size;
      sealed_.pop_front();
    }
    return sequence;
  }

  // A copy of the stored record of that sequence; the sequence must be stored
  // (oldest_sequence() <= sequence < next_sequence()).
  T at(std::uint64_t sequence) const {
    const std::uint64_t open_first = open_first_sequence();
    if (sequence >= open_first) return open_[sequence - open_first];
    const Sealed& block = block_of(sequence);
    const auto index = static_cast<std::size_t>(sequence - block.first_sequence);
    if (cache_first_ != block.first_sequence || index >= cache_count_) {
      // A first read of a block decodes up to the record asked for, a second
      // one further on (the eviction reads walk forward) the whole block.
      const std::size_t count = cache_first_ == block.first_sequence ? block_ : index + 1;
      cache_first_ = no_block;  // stays invalid if decoding throws
      cache_rows_.resize(block_);
      codec::decode_block(block.data.get(), count, cache_rows_.data(), cache_scratch_);
      cache_first_ = block.first_sequence;
      cache_count_ = count;
    }
    return cache_rows_[index];
  }

  std::vector<Record<T>> get_newest_n(std::size_t n) const {
    const std::size_t k = std::min(n, count_);
    return copy_run(next_sequence_ - k, k);
  }

  std::vector<Record<T>> get_oldest_n(std::size_t n) const {
    return copy_run(oldest_sequence(), std::min(n, count_));
  }

  std::vector<Record<T>> dump() const { return copy_run(oldest_sequence(), count_); }

  // As RingBuffer::get_range.
  std::vector<Record<T>> get_range(std::uint64_t anchor, std::size_t limit,
                                   QueryDirection direction) const {
    if (limit == 0 || count_ == 0) return {};
    const SequenceRun run =
        sequence_run(oldest_sequence(), next_sequence_, anchor, limit, direction);
    return copy_run(run.first, run.count);
  }

  // As RingBuffer::get_time_range; sealed blocks whose timestamp span misses
  // [from, to] are skipped without decoding.
  std::vector<Record<T>> get_time_range(std::optional<std::int64_t> from,
                                        std::optional<std::int64_t> to, std::size_t limit,
                                        QueryDirection direction,
                                        std::optional<std::string_view> event) const {
    std::vector<Record<T>> out;
    if (limit == 0 || count_ == 0) return out;
    const std::int64_t lower = from.value_or(std::numeric_limits<std::int64_t>::min());
    const std::int64_t upper = to.value_or(std::numeric_limits<std::int64_t>::max());
    std::optional<EventKind> wanted;
    if (!event_filter(event, wanted)) return out;
    const auto overlaps = [&](const Sealed& block) {
      return block.max_timestamp >= lower && block.min_timestamp <= upper;
    };
    scan_blocks(direction, overlaps, [&](const T& record, std::uint64_t sequence) {
      if (wanted && record.event != *wanted) return true;
      if (record.timestamp >= lower && record.timestamp <= upper) {
        out.push_back(Record<T>{sequence, record});
        return out.size() < limit;
      }
      return true;
    });
    if (direction == QueryDirection::Backward) std::reverse(out.begin(), out.end());
    return out;
  }

  // As RingBuffer::find_changes. Sealed blocks decode only the timestamp,
  // uptime and counter columns; a matching record is then read whole.
  std::vector<ChangeMatch<T>> find_changes(std::string_view field, std::uint64_t min_delta,
                                           std::optional<std::int64_t> from,
                                           std::optional<std::int64_t> to, std::size_t limit,
                                           QueryDirection direction) const {
    std::vector<ChangeMatch<T>> out;
    if (count_ < 2 || limit == 0) return out;
    const auto member = T::counter_member(field);
    if (member == nullptr) return out;
    const std::int64_t lower = from.value_or(std::numeric_limits<std::int64_t>::min());
    const std::int64_t upper = to.value_or(std::numeric_limits<std::int64_t>::max());
    using Point = ChangePoint;
    auto consider = [&](const Point& previous, const Point& current) {
      if (current.timestamp < lower || current.timestamp > upper) return true;
      if (!(previous.uptime_ms < current.uptime_ms)) return true;
      const std::uint64_t delta =
          current.counter >= previous.counter ? current.counter - previous.counter : 0;
      if (delta < min_delta) return true;
      out.push_back(ChangeMatch<T>{Record<T>{current.sequence, at(current.sequence)}, delta});
      return out.size() < limit;
    };
    bool first = true;
    Point last{};
    scan_change_points(direction, member, [&](const Point& point) {
      const bool more = first || (direction == QueryDirection::Forward ? consider(last, point)
                                                                       : consider(point, last));
      first = false;
      last = point;
      return more;
    });
    if (direction == QueryDirection::Backward) std::reverse(out.begin(), out.end());
    return out;
  }

  // Calls fn(record, sequence) for every stored record, oldest first (Forward)
  // or newest first (Backward), until fn returns false. A record reference
  // stays valid until fn returns for the record after it.
  template <class Fn>
  void scan(QueryDirection direction, Fn&& fn) const {
    scan_blocks(
        direction, [](const Sealed&) { return true; }, fn);
  }

  BufferMetadata metadata() const {
    BufferMetadata m;
    m.capacity = capacity_;
    if (count_ == 0) return m;
    m.min_sequence = oldest_sequence();
    m.max_sequence = next_sequence_ - 1;
    m.count = count_;
    m.oldest_timestamp = at(m.min_sequence).timestamp;
    m.newest_timestamp = open_.back().timestamp;  // the open block is never empty once pushed
    return m;
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }
  std::uint64_t oldest_sequence() const noexcept { return next_sequence_ - count_; }
  Clock::time_point last_insert() const noexcept { return last_insert_; }
  std::size_t block_records() const noexcept { return block_; }

  // Heap and inline bytes this ring holds: sealed blocks with their index
  // entries and allocation headers, the open block, and the decode cache.
  std::size_t bytes() const noexcept {
    return sizeof(*this) + sealed_bytes_ + sealed_.size() * sizeof(Sealed) +
           open_.capacity() * sizeof(T) + cache_rows_.capacity() * sizeof(T) +
           cache_scratch_.capacity() * sizeof(std::uint64_t);
  }

 private:
  struct Sealed {
    std::shared_ptr<const std::uint8_t[]> data;  // padded, see codec::block_padding
    std::size_t size = 0;
    std::uint64_t first_sequence = 0;
    std::int64_t min_timestamp = 0;
    std::int64_t max_timestamp = 0;
  };

  struct ChangePoint {
    std::uint64_t sequence;
    std::int64_t timestamp;
    std::uint64_t uptime_ms;
    std::uint64_t counter;
  };

  // The shared_ptr's control block and the allocator's header, per block.
  static constexpr std::size_t block_overhead = 32;
  static constexpr std::uint64_t no_block = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t open_first_sequence() const noexcept { return next_sequence_ - open_.size(); }

  const Sealed& block_of(std::uint64_t sequence) const noexcept {
    return sealed_[static_cast<std::size_t>((sequence - sealed_.front().first_sequence) / block_)];
  }

  // Encodes the full open block and empties it; on failure nothing changes.
  void seal() {
    std::vector<std::uint8_t> encoded;
    codec::encode_block(open_.data(), open_.size(), encoded);
    auto data = std::make_shared_for_overwrite<std::uint8_t[]>(encoded.size());
    std::memcpy(data.get(), encoded.data(), encoded.size());
    const auto [lowest, highest] =
        std::minmax_element(open_.begin(), open_.end(),
                            [](const T& a, const T& b) { return a.timestamp < b.timestamp; });
    sealed_.push_back(Sealed{std::move(data), encoded.size(), next_sequence_ - open_.size(),
                             lowest->timestamp, highest->timestamp});
    sealed_bytes_ += block_overhead + encoded.size();
    open_.clear();
  }

  // The scan behind every query: sealed blocks for which keep(block) holds,
  // then the open block, each clamped to the stored span.
  template <class Keep, class Fn>
  void scan_blocks(QueryDirection direction, Keep&& keep, Fn&& fn) const {
    if (count_ == 0) return;
    const std::uint64_t oldest = oldest_sequence();
    const std::uint64_t open_first = open_first_sequence();
    const std::uint64_t open_begin = std::max(open_first, oldest);
    std::vector<T> buffers[2];
    codec::DecodeScratch scratch;
    std::size_t which = 0;
    auto decode = [&](const Sealed& block) -> const T* {
      std::vector<T>& rows = buffers[which];
      which ^= 1;
      rows.resize(block_);
      codec::decode_block(block.data.get(), block_, rows.data(), scratch);
      return rows.data();
    };
    if (direction == QueryDirection::Forward) {
      for (const Sealed& block : sealed_) {
        if (!keep(block)) continue;
        const T* rows = decode(block);
        for (std::uint64_t s = std::max(block.first_sequence, oldest),
                           end = block.first_sequence + block_;
             s != end; ++s)
          if (!fn(rows[s - block.first_sequence], s)) return;
      }
      for (std::uint64_t s = open_begin; s != next_sequence_; ++s)
        if (!fn(open_[s - open_first], s)) return;
    } else {
      for (std::uint64_t s = next_sequence_; s != open_begin;) {
        --s;
        if (!fn(open_[s - open_first], s)) return;
      }
      for (auto it = sealed_.rbegin(); it != sealed_.rend(); ++it) {
        const Sealed& block = *it;
        if (!keep(block)) continue;
        const T* rows = decode(block);
        const std::uint64_t begin = std::max(block.first_sequence, oldest);
        for (std::uint64_t s = block.first_sequence + block_; s != begin;) {
          --s;
          if (!fn(rows[s - block.first_sequence], s)) return;
        }
      }
    }
  }

  // Calls fn(point) with the sequence, timestamp, uptime and counter of every
  // stored record in scan order, until fn returns false.
  template <class Fn>
  void scan_change_points(QueryDirection direction, std::uint64_t T::*member, Fn&& fn) const {
    const std::uint64_t oldest = oldest_sequence();
    const std::uint64_t open_first = open_first_sequence();
    const std::uint64_t open_begin = std::max(open_first, oldest);
    codec::DecodeScratch scratch;
    auto open_point = [&](std::uint64_t s) {
      const T& r = open_[s - open_first];
      return ChangePoint{s, r.timestamp, r.uptime_ms, r.*member};
    };
    auto sealed_points = [&](const Sealed& block, auto&& visit) {
      const auto c = codec::decode_change_columns<T>(block.data.get(), block_, member, scratch);
      const std::uint64_t begin = std::max(block.first_sequence, oldest);
      const std::uint64_t end = block.first_sequence + block_;
      auto point = [&](std::uint64_t s) {
        const auto i = static_cast<std::size_t>(s - block.first_sequence);
        return ChangePoint{s, c.timestamp[i], c.uptime_ms[i], c.counter[i]};
      };
      if (direction == QueryDirection::Forward) {
        for (std::uint64_t s = begin; s != end; ++s)
          if (!visit(point(s))) return false;
      } else {
        for (std::uint64_t s = end; s != begin;)
          if (!visit(point(--s))) return false;
      }
      return true;
    };
    if (direction == QueryDirection::Forward) {
      for (const Sealed& block : sealed_)
        if (!sealed_points(block, fn)) return;
      for (std::uint64_t s = open_begin; s != next_sequence_; ++s)
        if (!fn(open_point(s))) return;
    } else {
      for (std::uint64_t s = next_sequence_; s != open_begin;)
        if (!fn(open_point(--s))) return;
      for (auto it = sealed_.rbegin(); it != sealed_.rend(); ++it)
        if (!sealed_points(*it, fn)) return;
    }
  }

  // The k stored records from sequence `first` upward; sealed blocks are
  // decoded only up to the last record needed.
  std::vector<Record<T>> copy_run(std::uint64_t first, std::size_t k) const {
    std::vector<Record<T>> out;
    if (k == 0) return out;
    out.reserve(k);
    const std::uint64_t end = first + k;
    const std::uint64_t open_first = open_first_sequence();
    std::uint64_t s = first;
    if (s < open_first) {
      std::vector<T> rows;
      codec::DecodeScratch scratch;
      while (s < end && s < open_first) {
        const Sealed& block = block_of(s);
        const auto from = static_cast<std::size_t>(s - block.first_sequence);
        const auto to =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - block.first_sequence, block_));
        rows.resize(to);
        codec::decode_block(block.data.get(), to, rows.data(), scratch);
        for (std::size_t i = from; i < to; ++i)
          out.push_back(Record<T>{block.first_sequence + i, rows[i]});
        s = block.first_sequence + to;
      }
    }
    for (; s < end; ++s) out.push_back(Record<T>{s, open_[s - open_first]});
    return out;
  }

  std::size_t capacity_;
  std::size_t block_;
  std::uint64_t next_sequence_ = 0;
  std::size_t count_ = 0;
  Clock::time_point last_insert_;
  std::vector<T> open_;           // sequences [open_first_sequence(), next_sequence_)
  std::deque<Sealed> sealed_;     // consecutive blocks, oldest first
  std::size_t sealed_bytes_ = 0;  // encoded sizes plus block_overhead each

  mutable std::uint64_t cache_first_ = no_block;  // first sequence of the decoded block
  mutable std::size_t cache_count_ = 0;           // records decoded from its start
  mutable std::vector<T> cache_rows_;
  mutable codec::DecodeScratch cache_scratch_;
};

}  // namespace kestrune::storage
