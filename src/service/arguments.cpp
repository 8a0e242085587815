/*
 * Turns raw query texts into checked values for the query service. Each function returns either
 * the value or a failure whose message goes back to the caller. The numeric parsers share
 * read_unsigned for the syntax and then apply their own range, and absent arguments take fixed
 * defaults. parse_limit sends both its default and any parsed value through check_limit, so every
 * limit ends up bounded by max_limit.
 */
#include "service/arguments.hpp"

#include <limits>
#include <string>

#include "models.hpp"

namespace kestrune::service {

namespace {

// The unsigned integer rule shared by limits and thresholds: an optional
// single '+', then at least one decimal digit, nothing else, within 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  // Only one '+' is stripped. "+" alone becomes empty and fails, and "++1" fails on its second
  // '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before the multiply. With value 1844674407370955161, digit 5 passes and gives
    // 2^64 - 1. Digit 6 gives (max - 6) / 10 = 1844674407370955160, which is less than value, so
    // it fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// check_limit uses this for zero and parse_limit uses it for unreadable text, so both cases get
// the same answer.
constexpr std::string_view kLimitMessage = "limit must be a positive integer";

// Joins the names with ", " in the array's order; for example {a, b} becomes "a, b".
template <std::size_t N>
std::string join(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

platform::Result<RecordType> parse_record_type(std::string_view type) {
  if (type == ClientStats::type_name) return RecordType::Client;
  if (type == ServerStats::type_name) return RecordType::Server;
  return platform::failure("invalid type '" + std::string(type) +
                           "': must be 'client' or 'server'");
}

platform::Result<std::size_t> check_limit(std::size_t limit, std::size_t max_limit) {
  // Zero is checked first, so a limit of 0 with a max_limit of 0 gets the positive-integer
  // message, not the maximum one.
  if (limit == 0) return platform::failure(std::string(kLimitMessage));
  if (limit > max_limit) {
    return platform::failure("limit " + std::to_string(limit) + " exceeds maximum " +
                             std::to_string(max_limit) +
                             " (configure endpoints.max_query_limit to raise)");
  }
  return limit;
}

platform::Result<std::size_t> parse_points(std::optional<std::string_view> text) {
  if (!text) return default_series_points;
  const auto value = read_unsigned(*text);
  // Unreadable text, zero and values above max_series_points all share one message that names the
  // allowed range.
  if (!value || *value == 0 || *value > max_series_points) {
    return platform::failure("points must be an integer from 1 to " +
                             std::to_string(max_series_points));
  }
  return static_cast<std::size_t>(*value);
}

platform::Result<std::uint64_t> parse_window_secs(std::optional<std::string_view> text) {
  if (!text) return default_overview_window_secs;
  const auto value = read_unsigned(*text);
  if (!value || *value == 0 || *value > max_overview_window_secs) {
    return platform::failure("window must be an integer number of seconds from 1 to " +
                             std::to_string(max_overview_window_secs));
  }
  return *value;
}

platform::Result<std::size_t> parse_limit(std::optional<std::string_view> text,
                                          std::size_t max_limit) {
  // The default goes through check_limit as well, so a max_limit of 0 rejects even an absent
  // limit.
  if (!text) return check_limit(1, max_limit);
  const auto value = read_unsigned(*text);
  // This bound only matters where size_t is narrower than 64 bits.
  if (!value || *value > std::numeric_limits<std::size_t>::max()) {
    return platform::failure(std::string(kLimitMessage));
  }
  return check_limit(static_cast<std::size_t>(*value), max_limit);
}

platform::Result<std::uint64_t> parse_min_delta(std::optional<std::string_view> text) {
  if (!text) return std::uint64_t{1};
  const auto value = read_unsigned(*text);
  // There is no upper bound: any value up to 2^64 - 1 is accepted.
  if (!value || *value == 0) return platform::failure("min_delta must be a positive integer");
  return *value;
}

platform::Result<storage::QueryDirection> parse_direction(std::string_view text) {
  if (text == "forward") return storage::QueryDirection::Forward;
  if (text == "backward") return storage::QueryDirection::Backward;
  return platform::failure("invalid direction '" + std::string(text) +
                           "': must be 'forward' or 'backward'");
}

platform::Result<storage::QueryDirection> parse_optional_direction(
    std::optional<std::string_view> text) {
  if (!text) return storage::QueryDirection::Forward;
  return parse_direction(*text);
}

platform::Result<void> validate_change_field(RecordType type, std::string_view type_text,
                                             std::string_view field) {
  // Looks up the field in the type's counter_member table. On a miss, the message lists that
  // type's counter_names, joined in their fixed order.
  const bool known = type == RecordType::Client ? ClientStats::counter_member(field) != nullptr
                                                : ServerStats::counter_member(field) != nullptr;
  if (known) return {};
  const std::string names = type == RecordType::Client ? join(ClientStats::counter_names)
                                                       : join(ServerStats::counter_names);
  return platform::failure("invalid field '" + std::string(field) + "': valid " +
                           std::string(type_text) + " fields are: " + names);
}

platform::Result<TimeWindow> parse_time_window(std::optional<std::string_view> from,
                                               std::optional<std::string_view> to) {
  TimeWindow window;
  // from is parsed before to, so when both are bad, only the error for from is returned.
  if (from) {
    auto nanos = rfc3339_to_nanos(*from);
    if (!nanos) return platform::failure(nanos.error());
    window.from = *nanos;
  }
  if (to) {
    auto nanos = rfc3339_to_nanos(*to);
    if (!nanos) return platform::failure(nanos.error());
    window.to = *nanos;
  }
  // The bounds are compared as nanoseconds, not as texts, while the message quotes the texts.
  if (window.from && window.to && *window.from > *window.to) {
    return platform::failure("'from' (" + std::string(*from) + ") must not be after 'to' (" +
                             std::string(*to) + ")");
  }
  return window;
}

}  // namespace kestrune::service
