// The compressed ring against the plain ring: the input picks a record type,
// a capacity and a block size, then a sequence of pushes (fields built from the
// input: kept, stepped, extreme or raw) and queries of every shape. Every
// answer must be identical, and the compressed ring must never hold much more
// than the plain layout of what it keeps.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "models/records.hpp"
#include "storage/actor.hpp"
#include "storage/compressed_ring.hpp"

namespace {

using namespace kestrune;
using storage::QueryDirection;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const noexcept { return at_ >= size_; }
  std::uint8_t byte() noexcept { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t word() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The next value of a field from its previous one.
std::uint64_t next_value(Input& in, std::uint64_t previous) {
  const std::uint8_t op = in.byte();
  switch (op & 7) {
    case 0:
    case 1:
      return previous;
    case 2:
    case 3:
      return previous + (op >> 3);
    case 4:
      return previous - (op >> 3);
    case 5: {
      static constexpr std::uint64_t edges[] = {
          0, 1, std::numeric_limits<std::uint64_t>::max(),
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()),
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
      return edges[(op >> 3) % 5];
    }
    default:
      return in.word();
  }
}

// Each field as a 64-bit word of the record (timestamp first, the event's
// slot second).
template <class T>
T next_record(Input& in, const T& previous) {
  std::uint64_t words[sizeof(T) / 8];
  std::memcpy(words, &previous, sizeof words);
  T r;
  r.timestamp = static_cast<std::int64_t>(next_value(in, words[0]));
  r.event = (in.byte() & 1) ? EventKind::Final : EventKind::Stats;
  std::uint64_t fields[sizeof(T) / 8];
  std::memcpy(fields, &r, sizeof fields);
  for (std::size_t w = 2; w < sizeof(T) / 8; ++w) fields[w] = next_value(in, words[w]);
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + 16, fields + 2, sizeof(T) - 16);
  return r;
}

template <class T>
void run(Input& in, std::size_t capacity, std::size_t block) {
  storage::RingBuffer<T> plain(capacity);
  storage::CompressedRing<T> ring(capacity, block);
  T last{};
  // Fixed parts plus, per block that can be alive, its plain size and a few
  // bytes per column; the open block and the decode cache a block each.
  const std::size_t blocks = (capacity + block - 1) / block + 2;
  const std::size_t bound =
      4096 + blocks * (block * sizeof(T) + 14 * sizeof(T) / 8 + 160) + 3 * block * sizeof(T);
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const auto direction = (op & 0x80) ? QueryDirection::Backward : QueryDirection::Forward;
    const std::size_t n = in.byte() % (capacity + 3);
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3:
        last = next_record(in, last);
        FUZZ_CHECK(ring.push(last) == plain.push(last));
        FUZZ_CHECK(ring.bytes() <= bound);
        break;
      case 4:
        FUZZ_CHECK(ring.get_newest_n(n) == plain.get_newest_n(n));
        FUZZ_CHECK(ring.get_oldest_n(n) == plain.get_oldest_n(n));
        break;
      case 5:
        FUZZ_CHECK(ring.metadata() == plain.metadata());
        FUZZ_CHECK(ring.dump() == plain.dump());
        for (std::uint64_t s = plain.oldest_sequence(); s != plain.next_sequence(); ++s)
          FUZZ_CHECK(ring.at(s) == plain.at(s));
        break;
      case 6: {
        const std::uint64_t anchor = plain.oldest_sequence() + in.byte() - 2;
        FUZZ_CHECK(ring.get_range(anchor, n, direction) == plain.get_range(anchor, n, direction));
        break;
      }
      case 7: {
        const std::uint8_t shape = in.byte();
        std::optional<std::int64_t> from, to;
        if (shape & 1) from = static_cast<std::int64_t>(next_value(in, last.timestamp));
        if (shape & 2) to = static_cast<std::int64_t>(next_value(in, last.timestamp));
        if (shape & 4) {
          static constexpr std::optional<std::string_view> events[] = {std::nullopt, "stats",
                                                                       "final", "x"};
          const auto event = events[(shape >> 3) & 3];
          FUZZ_CHECK(ring.get_time_range(from, to, n, direction, event) ==
                     plain.get_time_range(from, to, n, direction, event));
        } else {
          const std::size_t k = (shape >> 3) % (T::counter_names.size() + 1);
          const std::string_view field = k < T::counter_names.size() ? T::counter_names[k] : "nope";
          const std::uint64_t min_delta = in.byte() % 4;
          FUZZ_CHECK(ring.find_changes(field, min_delta, from, to, n, direction) ==
                     plain.find_changes(field, min_delta, from, to, n, direction));
        }
        break;
      }
    }
  }
  FUZZ_CHECK(ring.dump() == plain.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t header = in.byte();
  const std::size_t capacity = 1 + in.byte() % 48;
  const std::size_t block = 1 + (header >> 1) % 16;
  if (header & 1) {
    run<ServerStats>(in, capacity, block);
  } else {
    run<ClientStats>(in, capacity, block);
  }
  return 0;
}
