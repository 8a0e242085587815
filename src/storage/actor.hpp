#pragma once

// RingBuffer: the newest records of one tag in a fixed number of slots, numbered
// by a per-tag sequence, with every query shape the service offers. Owned by
// exactly one tag actor, so it has no locking of its own.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/records.hpp"

namespace kestrune::storage {

template <class T>
struct Record {
  std::uint64_t sequence = 0;
  T data{};

  friend bool operator==(const Record&, const Record&) = default;
};

enum class QueryDirection : std::uint8_t { Forward, Backward };

// "Forward" or "Backward".
std::string_view direction_name(QueryDirection direction) noexcept;

struct BufferMetadata {
  std::size_t capacity = 0;
  std::uint64_t min_sequence = 0;
  std::uint64_t max_sequence = 0;
  std::size_t count = 0;
  std::int64_t oldest_timestamp = 0;
  std::int64_t newest_timestamp = 0;

  friend bool operator==(const BufferMetadata&, const BufferMetadata&) = default;
};

// One match of a change query: the later record of the pair and the increase of
// the watched counter since its predecessor.
template <class T>
struct ChangeMatch {
  Record<T> record;
  std::uint64_t delta = 0;

  friend bool operator==(const ChangeMatch&, const ChangeMatch&) = default;
};

// The stored run a sequence query answers, clamped into the stored span
// [oldest, next): at most `limit` (>= 1) records from the anchor upward
// (Forward), or ending at it (Backward). The span must hold a record.
struct SequenceRun {
  std::uint64_t first = 0;
  std::size_t count = 0;
};

inline SequenceRun sequence_run(std::uint64_t oldest, std::uint64_t next, std::uint64_t anchor,
                                std::size_t limit, QueryDirection direction) noexcept {
  const std::uint64_t start = std::min(next - 1, std::max(anchor, oldest));
  const std::uint64_t available =
      direction == QueryDirection::Forward ? next - start : start - oldest + 1;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, available));
  return {direction == QueryDirection::Forward ? start : start - count + 1, count};
}

// The event kind a time-range query keeps: none for no filter, and false
// for a text that names no kind (it matches no record).
inline bool event_filter(std::optional<std::string_view> event, std::optional<EventKind>& wanted) {
  wanted.reset();
  if (!event) return true;
  auto kind = parse_event_kind(*event);
  if (!kind) return false;
  wanted = *kind;
  return true;
}

namespace detail {

// Zero-filled memory that the kernel commits page by page on first write, so
// slots that were never written cost no resident memory. Throws std::bad_alloc.
void* allocate_zeroed(std::size_t bytes);
void free_zeroed(void* memory, std::size_t bytes) noexcept;

}  // namespace detail

template <TimeQueryable T>
class RingBuffer {
  // Slots live in raw zeroed memory and are overwritten in place.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  using Clock = std::chrono::steady_clock;

  // Allocates the whole slot array; capacity must be at least 1.
  explicit RingBuffer(std::size_t capacity) : capacity_(capacity), last_insert_(Clock::now()) {
    if (capacity == 0) throw std::invalid_argument("ring buffer capacity must be at least 1");
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    slots_ = static_cast<T*>(detail::allocate_zeroed(capacity * sizeof(T)));
  }

  ~RingBuffer() {
    if (slots_ != nullptr) detail::free_zeroed(slots_, capacity_ * sizeof(T));
  }

  RingBuffer(RingBuffer&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(other.capacity_),
        next_slot_(other.next_slot_),
        next_sequence_(other.next_sequence_),
        count_(other.count_),
        last_insert_(other.last_insert_) {}

  RingBuffer& operator=(RingBuffer&& other) noexcept {
    if (this != &other) {
      RingBuffer moved(std::move(other));
      swap(moved);
    }
    return *this;
  }

  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores the record under the next sequence, overwriting the oldest record
  // when full, and returns that sequence. Never allocates.
  std::uint64_t push(const T& record) noexcept {
    slots_[next_slot_] = record;
    if (++next_slot_ == capacity_) next_slot_ = 0;
    if (count_ < capacity_) ++count_;
    last_insert_ = Clock::now();
    return next_sequence_++;
  }

  // The stored record of that sequence, in place; the sequence must be stored
  // (oldest_sequence() <= sequence < next_sequence()).
  const T& at(std::uint64_t sequence) const noexcept { return slots_[slot_of(sequence)]; }

  std::vector<Record<T>> get_newest_n(std::size_t n) const {
    const std::size_t k = std::min(n, count_);
    return copy_run(next_sequence_ - k, k);
  }

  std::vector<Record<T>> get_oldest_n(std::size_t n) const {
    return copy_run(oldest_sequence(), std::min(n, count_));
  }

  std::vector<Record<T>> dump() const { return copy_run(oldest_sequence(), count_); }

  // A run of at most `limit` records from the anchor, clamped into the stored
  // span: Forward from the start upward, Backward from the start downward
  // (returned ascending, ending at the start).
  std::vector<Record<T>> get_range(std::uint64_t anchor, std::size_t limit,
                                   QueryDirection direction) const {
    if (limit == 0 || count_ == 0) return {};
    const SequenceRun run =
        sequence_run(oldest_sequence(), next_sequence_, anchor, limit, direction);
    return copy_run(run.first, run.count);
  }

  // Records whose sender timestamp lies in [from, to] (either bound optional)
  // and, with a filter, whose event text equals it. Every record is visited:
  // sender clocks need not grow with the sequence. Stops at `limit` matches,
  // counted from the end that `direction` names.
  std::vector<Record<T>> get_time_range(std::optional<std::int64_t> from,
                                        std::optional<std::int64_t> to, std::size_t limit,
                                        QueryDirection direction,
                                        std::optional<std::string_view> event) const {
    std::vector<Record<T>> out;
    if (limit == 0 || count_ == 0) return out;
    const std::int64_t lower = from.value_or(std::numeric_limits<std::int64_t>::min());
    const std::int64_t upper = to.value_or(std::numeric_limits<std::int64_t>::max());
    auto visit = [&](const T& record, std::uint64_t sequence) {
      if (record.timestamp >= lower && record.timestamp <= upper) {
        out.push_back(Record<T>{sequence, record});
        return out.size() < limit;
      }
      return true;
    };
    std::optional<EventKind> wanted;
    if (!event_filter(event, wanted)) return out;
    if (!wanted) {
      scan(direction, visit);
    } else {
      scan(direction, [&](const T& record, std::uint64_t sequence) {
        return record.event != *wanted || visit(record, sequence);
      });
    }
    if (direction == QueryDirection::Backward) std::reverse(out.begin(), out.end());
    return out;
  }

  // Neighbouring pairs (previous, current) where the current record lies in
  // [from, to], the sender did not restart in between (uptime strictly grew),
  // and the counter `field` grew by at least `min_delta` (saturating at 0).
  // Each match is the current record with its delta.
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
    auto consider = [&](const T& previous, const T& current, std::uint64_t sequence) {
      if (current.timestamp < lower || current.timestamp > upper) return true;
      if (!(previous.uptime_ms < current.uptime_ms)) return true;
      const std::uint64_t before = previous.*member;
      const std::uint64_t after = current.*member;
      const std::uint64_t delta = after >= before ? after - before : 0;
      if (delta < min_delta) return true;
      out.push_back(ChangeMatch<T>{Record<T>{sequence, current}, delta});
      return out.size() < limit;
    };
    // The scan hands out one record at a time; the record seen just before is
    // the previous one (Forward) or the current one (Backward) of the pair.
    const T* last = nullptr;
    std::uint64_t last_sequence = 0;
    if (direction == QueryDirection::Forward) {
      scan(direction, [&](const T& record, std::uint64_t sequence) {
        const bool more = last == nullptr || consider(*last, record, sequence);
        last = &record;
        return more;
      });
    } else {
      scan(direction, [&](const T& record, std::uint64_t sequence) {
        const bool more = last == nullptr || consider(record, *last, last_sequence);
        last = &record;
        last_sequence = sequence;
        return more;
      });
      std::reverse(out.begin(), out.end());
    }
    return out;
  }

  // Calls fn(record, sequence) for every stored record, oldest first (Forward)
  // or newest first (Backward), until fn returns false. The stored span is at
  // most two contiguous runs of slots, each walked with a plain pointer.
  template <class Fn>
  void scan(QueryDirection direction, Fn&& fn) const {
    const std::size_t first = oldest_slot();
    const std::size_t head = std::min(count_, capacity_ - first);  // slots first .. end
    const std::size_t tail = count_ - head;                        // slots 0 .. tail
    const std::uint64_t oldest = oldest_sequence();
    if (direction == QueryDirection::Forward) {
      std::uint64_t sequence = oldest;
      for (const T *p = slots_ + first, *end = p + head; p != end; ++p, ++sequence)
        if (!fn(*p, sequence)) return;
      for (const T *p = slots_, *end = p + tail; p != end; ++p, ++sequence)
        if (!fn(*p, sequence)) return;
    } else {
      std::uint64_t sequence = next_sequence_ - 1;
      for (const T* p = slots_ + tail; p != slots_; --sequence)
        if (!fn(*--p, sequence)) return;
      for (const T* p = slots_ + first + head; p != slots_ + first; --sequence)
        if (!fn(*--p, sequence)) return;
    }
  }

  BufferMetadata metadata() const noexcept {
    BufferMetadata m;
    m.capacity = capacity_;
    if (count_ == 0) return m;
    m.min_sequence = oldest_sequence();
    m.max_sequence = next_sequence_ - 1;
    m.count = count_;
    m.oldest_timestamp = slots_[oldest_slot()].timestamp;
    m.newest_timestamp = slots_[next_slot_ == 0 ? capacity_ - 1 : next_slot_ - 1].timestamp;
    return m;
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }
  std::uint64_t oldest_sequence() const noexcept { return next_sequence_ - count_; }
  // Creation time, then the time of the latest push (the actor's idle check).
  Clock::time_point last_insert() const noexcept { return last_insert_; }

 private:
  void swap(RingBuffer& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(next_slot_, other.next_slot_);
    std::swap(next_sequence_, other.next_sequence_);
    std::swap(count_, other.count_);
    std::swap(last_insert_, other.last_insert_);
  }

  // Sequence s lives in slot s modulo capacity; the slot of the next push is
  // tracked instead of divided out on every access.
  std::size_t oldest_slot() const noexcept {
    return next_slot_ >= count_ ? next_slot_ - count_ : next_slot_ + capacity_ - count_;
  }

  std::size_t slot_of(std::uint64_t sequence) const noexcept {
    const auto back = static_cast<std::size_t>(next_sequence_ - sequence);  // 1..count
    return next_slot_ >= back ? next_slot_ - back : next_slot_ + capacity_ - back;
  }

  // The k stored records from sequence `first` upward.
  std::vector<Record<T>> copy_run(std::uint64_t first, std::size_t k) const {
    std::vector<Record<T>> out;
    if (k == 0) return out;
    out.reserve(k);
    std::size_t slot = slot_of(first);
    for (std::size_t i = 0; i < k; ++i) {
      out.push_back(Record<T>{first + i, slots_[slot]});
      if (++slot == capacity_) slot = 0;
    }
    return out;
  }

  T* slots_ = nullptr;
  std::size_t capacity_;
  std::size_t next_slot_ = 0;  // slot of sequence next_sequence_
  std::uint64_t next_sequence_ = 0;
  std::size_t count_ = 0;
  Clock::time_point last_insert_;
};

}  // namespace kestrune::storage
