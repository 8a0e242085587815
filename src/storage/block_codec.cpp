#include "storage/block_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace kestrune::storage::codec {
namespace {

// ---------------------------------------------------------------------------
// Columns of each record type, in stored order. The event is stored as its
// underlying byte, so any value round-trips.

template <class T>
struct Columns;

template <>
struct Columns<ClientStats> {
  static constexpr std::size_t count = 22;
  // The round-trip gauges: each may be stored relative to an earlier one.
  static constexpr std::size_t group_begin = 5;
  static constexpr std::size_t group_end = 12;

  // Byte offsets of the 64-bit fields; the event's column holds a 0.
  static constexpr std::array<std::size_t, count> offsets = {
      offsetof(ClientStats, timestamp),
      0,
      offsetof(ClientStats, uptime_ms),
      offsetof(ClientStats, sent),
      offsetof(ClientStats, received),
      offsetof(ClientStats, rtt_avg_ns),
      offsetof(ClientStats, rtt_min_ns),
      offsetof(ClientStats, rtt_max_ns),
      offsetof(ClientStats, rtt_p50_ns),
      offsetof(ClientStats, rtt_p90_ns),
      offsetof(ClientStats, rtt_p95_ns),
      offsetof(ClientStats, rtt_p99_ns),
      offsetof(ClientStats, lost),
      offsetof(ClientStats, reordered),
      offsetof(ClientStats, duplicated),
      offsetof(ClientStats, too_low),
      offsetof(ClientStats, too_high),
      offsetof(ClientStats, send_error),
      offsetof(ClientStats, recv_error),
      offsetof(ClientStats, icmp_port_unreachable),
      offsetof(ClientStats, icmp_host_unreachable),
      offsetof(ClientStats, icmp_network_unreachable)};
};

template <>
struct Columns<ServerStats> {
  static constexpr std::size_t count = 9;
  // Packets received and sent move together.
  static constexpr std::size_t group_begin = 3;
  static constexpr std::size_t group_end = 5;

  static constexpr std::array<std::size_t, count> offsets = {
      offsetof(ServerStats, timestamp),    0,
      offsetof(ServerStats, uptime_ms),    offsetof(ServerStats, packets_received),
      offsetof(ServerStats, packets_sent), offsetof(ServerStats, invalid_key),
      offsetof(ServerStats, decode_error), offsetof(ServerStats, recv_error),
      offsetof(ServerStats, send_error)};
};

// A record's fields to c[0], c[stride], c[2 * stride], ... in column order,
// and back. Every column but the event is a 64-bit field at its offset.
template <class T>
void split(const T& r, std::uint64_t* c, std::size_t stride) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  for (std::size_t k = 0; k < Columns<T>::count; ++k) {
    if (k == 1) {
      c[stride] = static_cast<std::uint8_t>(r.event);
    } else {
      std::memcpy(c + k * stride, bytes + Columns<T>::offsets[k], sizeof(std::uint64_t));
    }
  }
}

template <class T>
T join(const std::uint64_t* c, std::size_t stride) noexcept {
  T r;
  auto* bytes = reinterpret_cast<unsigned char*>(&r);
  for (std::size_t k = 0; k < Columns<T>::count; ++k) {
    if (k == 1) {
      r.event = static_cast<EventKind>(static_cast<std::uint8_t>(c[stride]));
    } else {
      std::memcpy(bytes + Columns<T>::offsets[k], c + k * stride, sizeof(std::uint64_t));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Integer primitives. All arithmetic wraps in 64 bits.

enum Mode : std::uint8_t { Constant, Frame, Delta, DeltaOfDelta, Reference };

// Set in the mode byte when residuals are raw differences packed from their
// signed minimum; otherwise differences are zigzag-coded first, which keeps
// a single outlier of either sign an exception instead of the base.
constexpr std::uint8_t signed_flag = 0x08;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t get_varint(const std::uint8_t*& p) noexcept {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

std::size_t varint_size(std::uint64_t v) noexcept {
  return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

std::uint64_t zigzag(std::uint64_t d) noexcept {
  return (d << 1) ^ (0 - (d >> 63));
}
std::uint64_t unzigzag(std::uint64_t u) noexcept {
  return (u >> 1) ^ (0 - (u & 1));
}

std::size_t packed_bytes(std::size_t m, unsigned width) noexcept {
  return (m * width + 7) / 8;
}

// Reads `width` bits at bit offset `at`; needs 9 readable bytes from the
// containing byte on, which the block padding guarantees.
std::uint64_t read_bits(const std::uint8_t* data, std::size_t at, unsigned width) noexcept {
  if (width == 0) return 0;
  const std::size_t byte = at >> 3;
  const unsigned shift = at & 7;
  std::uint64_t word;
  std::memcpy(&word, data + byte, sizeof word);
  std::uint64_t v = word >> shift;
  if (shift + width > 64) v |= static_cast<std::uint64_t>(data[byte + 8]) << (64 - shift);
  return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

// ---------------------------------------------------------------------------
// Residual packing: frame of reference (subtract the minimum), then patched
// bit-packing. Layout: base, width byte, exception count, exceptions as
// (index gap, bits above the width), then m values of `width` bits.

struct PackPlan {
  std::uint64_t base = 0;
  unsigned width = 0;
  std::size_t bytes = 0;
};

// With signed_order the base is the smallest value read as signed, so that
// raw differences of either sign pack at the width of their spread.
PackPlan plan_pack(const std::uint64_t* r, std::size_t m, bool signed_order) noexcept {
  PackPlan plan;
  if (m == 0) {
    plan.bytes = 3;
    return plan;
  }
  plan.base = signed_order ? *std::min_element(r, r + m,
                                               [](std::uint64_t a, std::uint64_t b) {
                                                 return static_cast<std::int64_t>(a) <
                                                        static_cast<std::int64_t>(b);
                                               })
                           : *std::min_element(r, r + m);
  std::array<std::size_t, 65> histogram{};
  for (std::size_t i = 0; i < m; ++i) ++histogram[std::bit_width(r[i] - plan.base)];
  std::array<unsigned, 65> lengths{};
  std::size_t distinct = 0;
  for (unsigned l = 0; l <= 64; ++l)
    if (histogram[l] != 0) lengths[distinct++] = l;
  // The best width is one of the lengths present: between two of them, a
  // wider frame only costs more.
  plan.bytes = std::numeric_limits<std::size_t>::max();
  for (std::size_t a = 0; a < distinct; ++a) {
    const unsigned w = lengths[a];
    std::size_t exceptions = 0;
    std::size_t bytes = 0;
    for (std::size_t b = a + 1; b < distinct; ++b) {
      const std::size_t n = histogram[lengths[b]];
      exceptions += n;
      bytes += n * (1 + (lengths[b] - w + 6) / 7);
    }
    bytes += varint_size(plan.base) + 1 + varint_size(exceptions) + packed_bytes(m, w);
    if (bytes < plan.bytes) {
      plan.bytes = bytes;
      plan.width = w;
    }
  }
  return plan;
}

void write_pack(const std::uint64_t* r, std::size_t m, const PackPlan& plan,
                std::vector<std::uint8_t>& out) {
  const unsigned w = plan.width;
  put_varint(out, plan.base);
  out.push_back(static_cast<std::uint8_t>(w));
  std::size_t exceptions = 0;
  for (std::size_t i = 0; i < m; ++i)
    if (static_cast<unsigned>(std::bit_width(r[i] - plan.base)) > w) ++exceptions;
  put_varint(out, exceptions);
  std::size_t previous = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint64_t v = r[i] - plan.base;
    if (static_cast<unsigned>(std::bit_width(v)) > w) {
      put_varint(out, i - previous);
      put_varint(out, v >> w);  // w < 64 here
      previous = i;
    }
  }
  if (w == 0 || m == 0) return;
  const std::size_t start = out.size();
  const std::size_t bytes = packed_bytes(m, w);
  out.resize(start + bytes + 9, 0);
  std::uint8_t* data = out.data() + start;
  const std::uint64_t mask = w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint64_t v = (r[i] - plan.base) & mask;
    const std::size_t at = i * w;
    const std::size_t byte = at >> 3;
    const unsigned shift = at & 7;
    std::uint64_t word;
    std::memcpy(&word, data + byte, sizeof word);
    word |= v << shift;
    std::memcpy(data + byte, &word, sizeof word);
    if (shift != 0 && shift + w > 64)
      data[byte + 8] |= static_cast<std::uint8_t>(v >> (64 - shift));
  }
  out.resize(start + bytes);
}

// Reads a pack of m values, the first `want` of them into dst, and moves p
// past it.
void read_pack(const std::uint8_t*& p, std::size_t m, std::size_t want,
               std::uint64_t* dst) noexcept {
  const std::uint64_t base = get_varint(p);
  const unsigned w = *p++;
  const std::size_t exceptions = get_varint(p);
  const std::uint8_t* patches = p;
  for (std::size_t e = 0; e < exceptions; ++e) {
    get_varint(p);
    get_varint(p);
  }
  const std::uint8_t* packed = p;
  // The base is added at once: the bits above the width, patched in after,
  // add to the low bits exactly as they would combine with them.
  if (w == 0) {
    std::fill(dst, dst + want, base);
  } else if (w <= 56) {
    // Every value lies within one unaligned 64-bit load.
    const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
    for (std::size_t i = 0, at = 0; i < want; ++i, at += w) {
      std::uint64_t word;
      std::memcpy(&word, packed + (at >> 3), sizeof word);
      dst[i] = base + ((word >> (at & 7)) & mask);
    }
  } else {
    for (std::size_t i = 0, at = 0; i < want; ++i, at += w)
      dst[i] = base + read_bits(packed, at, w);
  }
  std::size_t index = 0;
  for (std::size_t e = 0; e < exceptions; ++e) {
    index += get_varint(patches);
    const std::uint64_t high = get_varint(patches);
    if (index < want) dst[index] += high << w;
  }
  p = packed + (w == 0 ? 0 : packed_bytes(m, w));
}

// ---------------------------------------------------------------------------
// Columns

// The residuals of a mode (for Reference, against column `ref`), as raw
// wrapping differences; returns their count.
std::size_t residuals(Mode mode, const std::uint64_t* v, const std::uint64_t* ref, std::size_t n,
                      std::uint64_t* r) noexcept {
  switch (mode) {
    case Frame:
      std::copy(v, v + n, r);
      return n;
    case Delta:
      for (std::size_t i = 1; i < n; ++i) r[i - 1] = v[i] - v[i - 1];
      return n - 1;
    case DeltaOfDelta:
      for (std::size_t i = 2; i < n; ++i) r[i - 2] = (v[i] - v[i - 1]) - (v[i - 1] - v[i - 2]);
      return n - 2;
    case Reference:
      for (std::size_t i = 0; i < n; ++i) r[i] = v[i] - ref[i];
      return n;
    case Constant:
      break;
  }
  return 0;
}

// Writes column `c` of the column-major array `cols` (n records per column).
template <class T>
void encode_column(const std::uint64_t* cols, std::size_t n, std::size_t c,
                   std::vector<std::uint64_t>& r, std::vector<std::uint8_t>& out) {
  using Layout = Columns<T>;
  const std::uint64_t* v = cols + c * n;
  if (std::all_of(v + 1, v + n, [&](std::uint64_t x) { return x == v[0]; })) {
    out.push_back(Constant);
    put_varint(out, v[0]);
    return;
  }
  Mode best_mode = Frame;
  std::size_t best_ref = 0;
  bool best_signed = false;
  std::size_t best_bytes = std::numeric_limits<std::size_t>::max();
  auto consider = [&](Mode mode, std::size_t ref, std::size_t header) {
    const std::size_t m = residuals(mode, v, cols + ref * n, n, r.data());
    for (const bool signed_order : {true, false}) {
      if (!signed_order && mode != Frame)
        for (std::size_t i = 0; i < m; ++i) r[i] = zigzag(r[i]);
      const std::size_t bytes = header + plan_pack(r.data(), m, signed_order).bytes;
      if (bytes < best_bytes) {
        best_bytes = bytes;
        best_mode = mode;
        best_ref = ref;
        best_signed = signed_order;
      }
    }
  };
  consider(Frame, 0, 1);
  if (n >= 2) consider(Delta, 0, 1 + varint_size(v[0]));
  if (n >= 3) consider(DeltaOfDelta, 0, 1 + varint_size(v[0]) + varint_size(zigzag(v[1] - v[0])));
  if (c >= Layout::group_begin && c < Layout::group_end)
    for (std::size_t k = Layout::group_begin; k < c; ++k) consider(Reference, k, 2);

  out.push_back(static_cast<std::uint8_t>(best_mode | (best_signed ? signed_flag : 0)));
  if (best_mode == Delta || best_mode == DeltaOfDelta) put_varint(out, v[0]);
  if (best_mode == DeltaOfDelta) put_varint(out, zigzag(v[1] - v[0]));
  if (best_mode == Reference) out.push_back(static_cast<std::uint8_t>(best_ref));
  const std::size_t m = residuals(best_mode, v, cols + best_ref * n, n, r.data());
  if (!best_signed && best_mode != Frame)
    for (std::size_t i = 0; i < m; ++i) r[i] = zigzag(r[i]);
  write_pack(r.data(), m, plan_pack(r.data(), m, best_signed), out);
}

// Decodes the first `limit` values of a column of n into dst; `cols` holds
// the earlier columns, `limit` values each.
void decode_column(const std::uint8_t*& p, std::size_t n, std::size_t limit,
                   const std::uint64_t* cols, std::uint64_t* dst) noexcept {
  const std::uint8_t mode_byte = *p++;
  const bool zigzagged = (mode_byte & signed_flag) == 0;
  // Residuals [from, to) of dst back to raw differences.
  const auto raw = [&](std::size_t from, std::size_t to) {
    if (zigzagged)
      for (std::size_t i = from; i < to; ++i) dst[i] = unzigzag(dst[i]);
  };
  switch (static_cast<Mode>(mode_byte & 7)) {
    case Constant:
      std::fill(dst, dst + limit, get_varint(p));
      return;
    case Frame:
      read_pack(p, n, limit, dst);
      return;
    case Delta: {
      const std::uint64_t first = get_varint(p);
      read_pack(p, n - 1, limit == 0 ? 0 : limit - 1, dst + 1);
      if (limit == 0) return;
      dst[0] = first;
      if (zigzagged) {
        for (std::size_t i = 1; i < limit; ++i) dst[i] = dst[i - 1] + unzigzag(dst[i]);
      } else {
        for (std::size_t i = 1; i < limit; ++i) dst[i] += dst[i - 1];
      }
      return;
    }
    case DeltaOfDelta: {
      const std::uint64_t first = get_varint(p);
      std::uint64_t step = unzigzag(get_varint(p));
      read_pack(p, n - 2, limit < 2 ? 0 : limit - 2, dst + 2);
      if (limit == 0) return;
      raw(2, limit);
      dst[0] = first;
      if (limit > 1) dst[1] = first + step;
      for (std::size_t i = 2; i < limit; ++i) {
        step += dst[i];
        dst[i] = dst[i - 1] + step;
      }
      return;
    }
    case Reference: {
      const std::uint64_t* ref = cols + static_cast<std::size_t>(*p++) * limit;
      read_pack(p, n, limit, dst);
      raw(0, limit);
      for (std::size_t i = 0; i < limit; ++i) dst[i] += ref[i];
      return;
    }
  }
}

// Decodes the first `columns` columns of records [0, limit) into scratch,
// column-major with `limit` values per column.
void decode_columns(const std::uint8_t* block, std::size_t columns, std::size_t limit,
                    DecodeScratch& scratch) {
  const std::uint8_t* p = block;
  const std::size_t n = get_varint(p);
  if (scratch.size() < columns * limit) scratch.resize(columns * limit);
  std::uint64_t* cols = scratch.data();
  for (std::size_t c = 0; c < columns; ++c) decode_column(p, n, limit, cols, cols + c * limit);
}

}  // namespace

template <class T>
void encode_block(const T* records, std::size_t n, std::vector<std::uint8_t>& out) {
  using Layout = Columns<T>;
  std::vector<std::uint64_t> cols(Layout::count * n);
  for (std::size_t i = 0; i < n; ++i) split(records[i], cols.data() + i, n);
  std::vector<std::uint64_t> r(n);
  out.clear();
  put_varint(out, n);
  for (std::size_t c = 0; c < Layout::count; ++c) encode_column<T>(cols.data(), n, c, r, out);
  out.resize(out.size() + block_padding, 0);
}

std::size_t block_records(const std::uint8_t* block) noexcept {
  return get_varint(block);
}

template <class T>
void decode_block(const std::uint8_t* block, std::size_t limit, T* out, DecodeScratch& scratch) {
  using Layout = Columns<T>;
  if (limit == 0) return;
  decode_columns(block, Layout::count, limit, scratch);
  // Column by column into the records' fields; the event is the one field
  // that is not 64 bits wide.
  const std::uint64_t* column = scratch.data();
  for (std::size_t i = 0; i < limit; ++i)
    out[i].event = static_cast<EventKind>(static_cast<std::uint8_t>(column[limit + i]));
  for (std::size_t k = 0; k < Layout::count; ++k, column += limit) {
    if (k == 1) continue;
    auto* field = reinterpret_cast<unsigned char*>(out) + Layout::offsets[k];
    for (std::size_t i = 0; i < limit; ++i, field += sizeof(T))
      std::memcpy(field, column + i, sizeof(std::uint64_t));
  }
}

template <class T>
T decode_record(const std::uint8_t* block, std::size_t index, DecodeScratch& scratch) {
  using Layout = Columns<T>;
  decode_columns(block, Layout::count, index + 1, scratch);
  return join<T>(scratch.data() + index, index + 1);
}

template <class T>
ChangeColumns decode_change_columns(const std::uint8_t* block, std::size_t limit,
                                    std::uint64_t T::*counter, DecodeScratch& scratch) {
  using Layout = Columns<T>;
  const T probe{};
  const auto offset =
      static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&(probe.*counter)) -
                               reinterpret_cast<const unsigned char*>(&probe));
  std::size_t wanted = 2;
  while (wanted < Layout::count && Layout::offsets[wanted] != offset) ++wanted;
  const bool grouped = wanted >= Layout::group_begin && wanted < Layout::group_end;
  const std::uint8_t* p = block;
  const std::size_t n = get_varint(p);
  if (scratch.size() < (wanted + 1) * limit) scratch.resize((wanted + 1) * limit);
  std::uint64_t* cols = scratch.data();
  // Other columns are walked over (a limit of 0 decodes nothing); a column
  // stored relative to an earlier one of its group needs that one decoded.
  for (std::size_t c = 0; c <= wanted; ++c) {
    const bool decode = c == 0 || c == 2 || c == wanted || (grouped && c >= Layout::group_begin);
    decode_column(p, n, decode ? limit : 0, cols, cols + c * limit);
  }
  return {reinterpret_cast<const std::int64_t*>(cols), cols + 2 * limit, cols + wanted * limit};
}

void decode_timestamps(const std::uint8_t* block, std::size_t limit, std::int64_t* out,
                       DecodeScratch& scratch) {
  if (limit == 0) return;
  decode_columns(block, 1, limit, scratch);
  for (std::size_t i = 0; i < limit; ++i) out[i] = static_cast<std::int64_t>(scratch[i]);
}

template void encode_block<ClientStats>(const ClientStats*, std::size_t,
                                        std::vector<std::uint8_t>&);
template void encode_block<ServerStats>(const ServerStats*, std::size_t,
                                        std::vector<std::uint8_t>&);
template void decode_block<ClientStats>(const std::uint8_t*, std::size_t, ClientStats*,
                                        DecodeScratch&);
template void decode_block<ServerStats>(const std::uint8_t*, std::size_t, ServerStats*,
                                        DecodeScratch&);
template ChangeColumns decode_change_columns<ClientStats>(const std::uint8_t*, std::size_t,
                                                          std::uint64_t ClientStats::*,
                                                          DecodeScratch&);
template ChangeColumns decode_change_columns<ServerStats>(const std::uint8_t*, std::size_t,
                                                          std::uint64_t ServerStats::*,
                                                          DecodeScratch&);
template ClientStats decode_record<ClientStats>(const std::uint8_t*, std::size_t, DecodeScratch&);
template ServerStats decode_record<ServerStats>(const std::uint8_t*, std::size_t, DecodeScratch&);

}  // namespace kestrune::storage::codec
