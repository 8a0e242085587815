/*
 * Turns a raw query string into one typed structure per endpoint. decode_query splits the text
 * into name/value pairs, and decode_fields matches them against a small table of FieldRule
 * entries, returning one optional string slot per rule. Each public decoder then moves those slots
 * into its structure. Numeric rules are checked while decoding, but the value kept is still the
 * text; number and count convert it afterwards and rely on that earlier check. Parameters that
 * match no rule are dropped without error.
 */
#include "handlers/query_params.hpp"

#include <array>
#include <limits>
#include <utility>

#include "platform/http/query.hpp"

namespace kestrune::handlers {

namespace {

// Unsigned makes decode_fields refuse any value read_unsigned cannot parse; Text accepts anything,
// including an empty value.
enum class Kind : std::uint8_t { Text, Unsigned };

// A rule written as just {"name"} is optional Text, so such fields (limit in RangeQuery, for
// example) pass through here unchecked.
struct FieldRule {
  std::string_view name;
  Kind kind = Kind::Text;
  bool required = false;
};

// An unsigned decimal integer as a number field of a query structure reads it:
// one optional '+', then digits only, within 64 bits.
platform::Result<std::uint64_t> read_unsigned(std::string_view text) {
  if (text.empty()) return platform::failure("cannot parse integer from empty string");
  // Only one sign is stripped: "++5" leaves "+5", which then fails the digit scan, and "-5" fails
  // there too.
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" arrives here empty and is refused as a bad digit, not as an empty string.
  if (text.empty()) return platform::failure("invalid digit found in string");
  std::uint64_t value = 0;
  // Every character is checked before any arithmetic, so "99999999999999999999x" reports an
  // invalid digit rather than a number too large.
  for (char c : text) {
    if (c < '0' || c > '9') return platform::failure("invalid digit found in string");
  }
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value*10+digit > max without overflowing. For 18446744073709551615 at the last digit,
    // value is 1844674407370955161 and (max-5)/10 is the same, so the number is accepted as the
    // maximum. With a final 6 the bound drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return platform::failure("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

template <std::size_t N>
using Values = std::array<std::optional<std::string>, N>;

// Fills one slot per rule, in the order the parameters arrive, so the first
// problem reported is the first one in the query; missing required fields
// come last, in the rules' order.
template <std::size_t N>
platform::Result<Values<N>> decode_fields(std::string_view raw,
                                          const std::array<FieldRule, N>& rules) {
  Values<N> values;
  for (auto& param : platform::http::decode_query(raw)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (param.name != rules[i].name) continue;
      // A second occurrence fails even if both values are equal and valid. This check runs before
      // the numeric one, so a repeated bad number is reported as a duplicate.
      if (values[i]) return platform::failure("duplicate field `" + param.name + "`");
      if (rules[i].kind == Kind::Unsigned) {
        if (auto number = read_unsigned(param.value); !number) {
          return platform::failure(param.name + ": " + number.error());
        }
      }
      // The original text is stored, not the parsed number; break stops at the first rule with
      // this name.
      values[i] = std::move(param.value);
      break;
    }
  }
  // Runs only after every parameter is consumed, so a query with both a bad value and a missing
  // field reports the bad value.
  for (std::size_t i = 0; i < N; ++i) {
    if (rules[i].required && !values[i]) {
      return platform::failure("missing field `" + std::string(rules[i].name) + "`");
    }
  }
  return values;
}

// A value decode_fields has already checked.
std::uint64_t number(const std::optional<std::string>& value, std::uint64_t fallback) {
  // Dereferencing without a check relies on decode_fields having refused every value that
  // read_unsigned would fail on.
  return value ? *read_unsigned(*value) : fallback;
}

std::size_t count(const std::optional<std::string>& value) {
  // A value past the machine word saturates; no limit check accepts it anyway.
  const std::uint64_t n = number(value, 1);
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

constexpr FieldRule tag_rule{"tag", Kind::Text, true};
constexpr FieldRule type_rule{"type", Kind::Text, true};

template <class Query>
platform::Result<Query> tag_and_type(std::string_view raw) {
  auto values = decode_fields<2>(raw, {tag_rule, type_rule});
  if (!values) return platform::failure(values.error());
  // Both rules are required, so decode_fields has filled both slots before they are dereferenced.
  return Query{std::move(*(*values)[0]), std::move(*(*values)[1])};
}

template <class Query>
platform::Result<Query> tag_type_limit(std::string_view raw) {
  auto values = decode_fields<3>(raw, {tag_rule, type_rule, {"limit", Kind::Unsigned, false}});
  if (!values) return platform::failure(values.error());
  auto& v = *values;
  return Query{std::move(*v[0]), std::move(*v[1]), count(v[2])};
}

}  // namespace

platform::Result<TagsQuery> decode_tags_query(std::string_view raw) {
  auto values = decode_fields<1>(raw, {type_rule});
  if (!values) return platform::failure(values.error());
  return TagsQuery{std::move(*(*values)[0])};
}

platform::Result<LatestQuery> decode_latest_query(std::string_view raw) {
  return tag_type_limit<LatestQuery>(raw);
}

platform::Result<OldestQuery> decode_oldest_query(std::string_view raw) {
  return tag_type_limit<OldestQuery>(raw);
}

platform::Result<SequenceQuery> decode_sequence_query(std::string_view raw) {
  auto values = decode_fields<5>(raw, {tag_rule,
                                       type_rule,
                                       {"seq", Kind::Unsigned, true},
                                       {"limit", Kind::Unsigned, false},
                                       {"direction", Kind::Text, false}});
  if (!values) return platform::failure(values.error());
  auto& v = *values;
  // seq is required, so its fallback of 0 is never taken; direction stays optional text.
  return SequenceQuery{std::move(*v[0]), std::move(*v[1]), number(v[2], 0), count(v[3]),
                       std::move(v[4])};
}

platform::Result<StatusQuery> decode_status_query(std::string_view raw) {
  return tag_and_type<StatusQuery>(raw);
}

platform::Result<RangeQuery> decode_range_query(std::string_view raw) {
  auto values = decode_fields<7>(
      raw, {tag_rule, type_rule, {"from"}, {"to"}, {"limit"}, {"direction"}, {"event"}});
  if (!values) return platform::failure(values.error());
  auto& v = *values;
  return RangeQuery{std::move(*v[0]), std::move(*v[1]), std::move(v[2]), std::move(v[3]),
                    std::move(v[4]),  std::move(v[5]),  std::move(v[6])};
}

platform::Result<ChangesQuery> decode_changes_query(std::string_view raw) {
  auto values = decode_fields<8>(raw, {tag_rule,
                                       type_rule,
                                       {"field", Kind::Text, true},
                                       {"min_delta"},
                                       {"from"},
                                       {"to"},
                                       {"limit"},
                                       {"direction"}});
  if (!values) return platform::failure(values.error());
  auto& v = *values;
  return ChangesQuery{std::move(*v[0]), std::move(*v[1]), std::move(*v[2]), std::move(v[3]),
                      std::move(v[4]),  std::move(v[5]),  std::move(v[6]),  std::move(v[7])};
}

platform::Result<DumpQuery> decode_dump_query(std::string_view raw) {
  return tag_and_type<DumpQuery>(raw);
}

platform::Result<SeriesQuery> decode_series_query(std::string_view raw) {
  auto values = decode_fields<5>(raw, {tag_rule, type_rule, {"from"}, {"to"}, {"points"}});
  if (!values) return platform::failure(values.error());
  auto& v = *values;
  return SeriesQuery{std::move(*v[0]), std::move(*v[1]), std::move(v[2]), std::move(v[3]),
                     std::move(v[4])};
}

platform::Result<OverviewQuery> decode_overview_query(std::string_view raw) {
  // Only type is required here; window is passed on as text or left absent.
  auto values = decode_fields<2>(raw, {type_rule, {"window"}});
  if (!values) return platform::failure(values.error());
  auto& v = *values;
  return OverviewQuery{std::move(*v[0]), std::move(v[1])};
}

}  // namespace kestrune::handlers
