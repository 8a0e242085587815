#pragma once

// Sender timestamps: RFC 3339 text on the wire, signed 64-bit nanoseconds since
// 1970-01-01T00:00:00Z in memory, written back in UTC with nine fraction digits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/json_decode.hpp"
#include "platform/result.hpp"

namespace kestrune {

// Length of every text nanos_to_rfc3339 produces ("1970-01-01T00:00:00.000000000Z").
inline constexpr std::size_t rfc3339_length = 30;

// Parses the text as an RFC 3339 date-time and discards it.
platform::Result<void> validate_timestamp(std::string_view text);

// The instant in UTC nanoseconds; fails when the text is not RFC 3339 or the
// instant lies outside the signed 64-bit nanosecond span.
platform::Result<std::int64_t> rfc3339_to_nanos(std::string_view text);

// Every representable instant, exactly: "YYYY-MM-DDTHH:MM:SS.fffffffffZ".
std::string nanos_to_rfc3339(std::int64_t nanos);

// Writes the rfc3339_length characters of nanos_to_rfc3339 at `out` and returns
// the end. For writers that fill a buffer directly.
char* write_rfc3339(char* out, std::int64_t nanos) noexcept;

// Reader of the `timestamp` member of both record types: a JSON string that
// rfc3339_to_nanos accepts. One overload per JSON representation we read.
platform::Result<std::int64_t> deserialize_timestamp(const boost::json::value& value);
platform::Result<std::int64_t> deserialize_timestamp(const platform::json::Value& value);

}  // namespace kestrune
