#pragma once

// Stats records: record types, timestamps, payload parsing, record JSON, counter
// deltas and window totals.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/object.hpp>

#include "models/payload.hpp"
#include "models/record_json.hpp"
#include "models/records.hpp"
#include "models/timestamp.hpp"

namespace kestrune {

// What the storage needs of a record type beyond TimeQueryable: its totals and
// the arithmetic and JSON on them, and its record JSON.
template <class T>
concept StatsRecord = TimeQueryable<T> && std::is_trivially_copyable_v<T> &&
    requires(const T& a, const T& b, const typename T::Totals& t, std::string& out,
             std::string_view tag, std::uint64_t sequence) {
  { delta_to(a, b) } -> std::same_as<typename T::Totals>;
  { add_delta(t, t) } -> std::same_as<typename T::Totals>;
  { subtract_delta(t, t) } -> std::same_as<typename T::Totals>;
  { totals_to_json(t) } -> std::same_as<boost::json::object>;
  write_totals_json(out, t);
  { to_json_with_tag_and_sequence(a, tag, sequence) } -> std::same_as<boost::json::object>;
  write_record_json(out, a, tag, sequence);
  { T::type_name } -> std::convertible_to<std::string_view>;
  { T::counter_names.size() } -> std::convertible_to<std::size_t>;
};

static_assert(StatsRecord<ClientStats>);
static_assert(StatsRecord<ServerStats>);

}  // namespace kestrune
