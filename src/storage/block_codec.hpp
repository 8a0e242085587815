#pragma once

// Block codec: a run of records of one type stored column by column. Each
// column (timestamp, event, uptime and every counter and gauge) takes the
// smallest of a few encodings chosen per block: one constant, frame of
// reference, delta, delta of deltas, or the difference to an earlier column of
// the same group (the round-trip gauges track each other). Residuals are
// bit-packed at the narrowest width that pays, with the rare values that do not
// fit (a restart, a clock step) stored aside as exceptions. Every 64-bit value
// round-trips exactly, and no input costs more than a few bytes per column over
// eight bytes per field.
//
// A block is self-contained: it starts with its record count and carries every
// column's first value in full, so it decodes without any other block.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/records.hpp"

namespace kestrune::storage::codec {

// Zero bytes appended after every encoded block: the bit reader loads whole
// 64-bit words and may touch up to this many bytes past the packed data.
inline constexpr std::size_t block_padding = 16;

// Encodes n >= 1 records into `out` (replacing its contents), padding
// included.
template <class T>
void encode_block(const T* records, std::size_t n, std::vector<std::uint8_t>& out);

// The record count of an encoded block.
std::size_t block_records(const std::uint8_t* block) noexcept;

// Column-major working space for decoding; sized on first use and reusable.
using DecodeScratch = std::vector<std::uint64_t>;

// Decodes records [0, limit) of the block into out[0 .. limit), limit <= the
// block's record count. Records are rebuilt field by field.
template <class T>
void decode_block(const std::uint8_t* block, std::size_t limit, T* out, DecodeScratch& scratch);

// The record at `index` alone (decodes each column only up to it).
template <class T>
T decode_record(const std::uint8_t* block, std::size_t index, DecodeScratch& scratch);

// The columns a change query reads, for records [0, limit): timestamp,
// uptime and one counter (a member of T that is a counter). The pointers
// point into scratch.
struct ChangeColumns {
  const std::int64_t* timestamp;
  const std::uint64_t* uptime_ms;
  const std::uint64_t* counter;
};

template <class T>
ChangeColumns decode_change_columns(const std::uint8_t* block, std::size_t limit,
                                    std::uint64_t T::*counter, DecodeScratch& scratch);

// The timestamps of records [0, limit) only (the first column).
void decode_timestamps(const std::uint8_t* block, std::size_t limit, std::int64_t* out,
                       DecodeScratch& scratch);

}  // namespace kestrune::storage::codec
