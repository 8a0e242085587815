/*
 * Converts sender timestamps between RFC 3339 text and signed 64-bit nanoseconds since the Unix
 * epoch. Parsing goes through parse_rfc3339, which checks grammar and calendar and computes the
 * instant in 128 bits via days_from_civil; rfc3339_to_nanos then rejects instants outside the
 * int64 range, while validate_timestamp only checks the text. Writing runs the reverse path: floor
 * division into days and second of day, civil_from_days for the date, and put2 for two-digit
 * fields, producing exactly rfc3339_length characters ending in Z.
 */
#include "models/timestamp.hpp"

#include <cstring>
#include <limits>

#include <boost/json/value.hpp>

namespace kestrune {

using platform::failure;
using platform::Result;

namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counting years from March puts February last, so the leap day falls at the end of the year;
  // January and February count toward the previous year.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, so negative years still give a non-negative
  // year of era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds back the year that January and February were shifted out of by the March-based count.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Valid only for months 1 to 12; in parse_rfc3339 the || chain short-circuits on a bad month, so
  // days[m - 1] is never indexed with month 0 or 13.
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Compile-time checks of both conversions at the epoch and one day before it.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// Reads `n` decimal digits at `p`; false when any is not a digit.
bool read_digits(const char* p, int n, unsigned& value) noexcept {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    // Subtracting in unsigned makes any byte below '0' wrap to a large value, so one comparison
    // rejects both sides of the digit range.
    const unsigned digit = static_cast<unsigned char>(p[i]) - '0';
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// The instant written in `text`, in nanoseconds; wider than 64 bits because a
// four-digit year reaches far beyond the representable span.
bool parse_rfc3339(std::string_view text, __int128& nanos) noexcept {
  // Shortest form: "YYYY-MM-DDTHH:MM:SSZ".
  if (text.size() < 20) return false;
  // The length check above makes indices 0 to 19 readable, which covers every fixed-position read
  // through the seconds.
  const char* p = text.data();
  const char* const end = p + text.size();
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(p, 4, year) || p[4] != '-' || !read_digits(p + 5, 2, month) || p[7] != '-' ||
      !read_digits(p + 8, 2, day))
    return false;
  // Accepts an uppercase or lowercase T, or a space, between date and time.
  if (p[10] != 'T' && p[10] != 't' && p[10] != ' ') return false;
  if (!read_digits(p + 11, 2, hour) || p[13] != ':' || !read_digits(p + 14, 2, minute) ||
      p[16] != ':' || !read_digits(p + 17, 2, second))
    return false;
  // The day limit depends on year and month: 2024-02-29 passes, 2023-02-29 fails.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // p now points just past the seconds; with a 20-byte input it sits on the last byte.
  p += 19;

  // Fraction: at least one digit; digits beyond the ninth are truncated.
  std::int64_t fraction = 0;
  if (*p == '.') {
    ++p;
    const char* const digits = p;
    std::int64_t scale = nanos_per_second;
    // For ".5" scale becomes 100,000,000 and fraction 500,000,000; once scale reaches 1 after nine
    // digits, further digits are consumed but add nothing.
    while (p < end && static_cast<unsigned>(*p - '0') <= 9) {
      if (scale > 1) {
        scale /= 10;
        fraction += (*p - '0') * scale;
      }
      ++p;
    }
    // A dot followed by no digit, as in "12:00:00.Z", is rejected.
    if (p == digits) return false;
  }

  std::int64_t offset_seconds = 0;
  // The zone designator is required; a time without Z or an offset fails.
  if (p == end) return false;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    unsigned off_hour, off_minute;
    // Needs all six bytes of "+HH:MM" present before reading them.
    if (end - p < 6 || !read_digits(p + 1, 2, off_hour) || p[3] != ':' ||
        !read_digits(p + 4, 2, off_minute) || off_hour > 23 || off_minute > 59)
      return false;
    offset_seconds = static_cast<std::int64_t>(off_hour * 3600 + off_minute * 60);
    // The offset is subtracted below: 12:00:00+02:00 becomes 10:00:00Z.
    if (*p == '-') offset_seconds = -offset_seconds;
    p += 6;
  } else {
    return false;
  }
  if (p != end) return false;

  const std::int64_t seconds = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 +
                               minute * 60 + second - offset_seconds;
  // Multiplied in 128 bits because year 9999 lies far beyond the int64 nanosecond span.
  nanos = static_cast<__int128>(seconds) * nanos_per_second + fraction;
  return true;
}

std::string not_rfc3339_message(std::string_view text) {
  std::string message = "timestamp is not valid RFC 3339: '";
  message.append(text);
  message += '\'';
  return message;
}

constexpr char digit_pairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

inline char* put2(char* p, unsigned v) noexcept {
  std::memcpy(p, digit_pairs + 2 * v, 2);
  return p + 2;
}

}  // namespace

Result<void> validate_timestamp(std::string_view text) {
  __int128 nanos;
  if (!parse_rfc3339(text, nanos)) return failure(not_rfc3339_message(text));
  return {};
}

Result<std::int64_t> rfc3339_to_nanos(std::string_view text) {
  __int128 nanos;
  if (!parse_rfc3339(text, nanos)) return failure(not_rfc3339_message(text));
  // Instants outside the int64 span get a message distinct from the grammar failure.
  if (nanos < std::numeric_limits<std::int64_t>::min() ||
      nanos > std::numeric_limits<std::int64_t>::max()) {
    std::string message = "timestamp out of range for nanosecond conversion: '";
    message.append(text);
    message += '\'';
    return failure(std::move(message));
  }
  return static_cast<std::int64_t>(nanos);
}

char* write_rfc3339(char* out, std::int64_t nanos) noexcept {
  // Floor division: an instant before 1970 belongs to the second that starts
  // before it, so its fraction stays non-negative.
  std::int64_t seconds = nanos / nanos_per_second;
  std::int64_t fraction = nanos % nanos_per_second;
  // For nanos −1: seconds 0 and fraction −1 become fraction 999,999,999 and seconds −1.
  if (fraction < 0) {
    fraction += nanos_per_second;
    --seconds;
  }
  std::int64_t days = seconds / seconds_per_day;
  std::int64_t second_of_day = seconds % seconds_per_day;
  // Continuing −1: days 0 and second_of_day −1 become −1 and 86,399, giving
  // 1969-12-31T23:59:59.999999999Z.
  if (second_of_day < 0) {
    second_of_day += seconds_per_day;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // The 64-bit span covers the years 1677 to 2262: always four digits.
  const auto year = static_cast<unsigned>(date.year);
  // The year goes out as two pairs, 2024 as "20" then "24"; put2 needs each value below 100.
  char* p = put2(out, year / 100);
  p = put2(p, year % 100);
  *p++ = '-';
  p = put2(p, date.month);
  *p++ = '-';
  p = put2(p, date.day);
  *p++ = 'T';
  const auto sod = static_cast<unsigned>(second_of_day);
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  p = put2(p, sod % 60);
  *p++ = '.';
  auto frac = static_cast<unsigned>(fraction);
  // Nine fraction digits filled from the right with leading zeros kept: for 123456789 the 9 goes
  // to p[8], then pairs 78, 56, 34, 12 to offsets 6, 4, 2, 0.
  p[8] = static_cast<char>('0' + frac % 10);
  frac /= 10;
  for (int i = 6; i >= 0; i -= 2) {
    put2(p + i, frac % 100);
    frac /= 100;
  }
  p += 9;
  *p++ = 'Z';
  return p;
}

std::string nanos_to_rfc3339(std::int64_t nanos) {
  // write_rfc3339 writes no terminator, so the string is built from the exact length.
  char buffer[rfc3339_length];
  write_rfc3339(buffer, nanos);
  return std::string(buffer, rfc3339_length);
}

Result<std::int64_t> deserialize_timestamp(const boost::json::value& value) {
  const boost::json::string* text = value.if_string();
  // Anything but a JSON string fails before any parsing.
  if (text == nullptr) return failure("invalid type: expected an RFC 3339 date-time string");
  return rfc3339_to_nanos(std::string_view(text->data(), text->size()));
}

Result<std::int64_t> deserialize_timestamp(const platform::json::Value& value) {
  // Same contract for the platform JSON value, with the actual kind described in the message.
  if (value.kind != platform::json::Value::Kind::String)
    return failure("invalid type: " + platform::json::describe(value) +
                   ", expected an RFC 3339 date-time string");
  return rfc3339_to_nanos(value.text);
}

}  // namespace kestrune
