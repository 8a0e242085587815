#pragma once

// Caller arguments of the query service: the record type, limits, thresholds,
// directions, counter names and time windows, each checked with the message
// the caller gets back verbatim.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "storage/actor.hpp"

namespace kestrune::service {

enum class RecordType : std::uint8_t { Client, Server };

// Exactly "client" or "server"; otherwise "invalid type '{type}': must be
// 'client' or 'server'".
platform::Result<RecordType> parse_record_type(std::string_view type);

// An optional limit text: absent is 1; otherwise an unsigned decimal integer
// (one leading '+' allowed) from 1 to `max_limit`.
platform::Result<std::size_t> parse_limit(std::optional<std::string_view> text,
                                          std::size_t max_limit);

// A limit already read as a number: from 1 to `max_limit`.
platform::Result<std::size_t> check_limit(std::size_t limit, std::size_t max_limit);

// An optional threshold text: absent is 1; otherwise as parse_limit, with no
// upper bound.
platform::Result<std::uint64_t> parse_min_delta(std::optional<std::string_view> text);

// Exactly "forward" or "backward".
platform::Result<storage::QueryDirection> parse_direction(std::string_view text);

// Absent is Forward; present goes through parse_direction.
platform::Result<storage::QueryDirection> parse_optional_direction(
    std::optional<std::string_view> text);

// `field` must be one of the type's counter names; the message lists them in
// their fixed order and quotes `type_text` as the caller wrote it.
platform::Result<void> validate_change_field(RecordType type, std::string_view type_text,
                                             std::string_view field);

// The bucket count of a series: absent is 1000; otherwise an unsigned
// decimal integer (one leading '+' allowed) from 1 to 4000.
inline constexpr std::size_t default_series_points = 1000;
inline constexpr std::size_t max_series_points = 4000;
platform::Result<std::size_t> parse_points(std::optional<std::string_view> text);

// The overview's window in seconds: absent is 300; otherwise an unsigned
// decimal integer from 1 to the most seconds whose nanoseconds fit 63 bits.
inline constexpr std::uint64_t default_overview_window_secs = 300;
inline constexpr std::uint64_t max_overview_window_secs = 9'223'372'036;
platform::Result<std::uint64_t> parse_window_secs(std::optional<std::string_view> text);

// A window of sender time in nanoseconds; either bound may be open.
struct TimeWindow {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

// `from`, then `to` (RFC 3339 texts), then their order; equal bounds are a
// window of one instant. The order message quotes both texts as given.
platform::Result<TimeWindow> parse_time_window(std::optional<std::string_view> from,
                                               std::optional<std::string_view> to);

}  // namespace kestrune::service
