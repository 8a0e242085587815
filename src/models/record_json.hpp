#pragma once

// Record and totals JSON. The write_* functions append compact JSON straight to
// a caller's buffer in the fixed ascending key order, with no intermediate
// document: query answers hold up to a million records. The *_to_json functions
// build the same objects as Boost.JSON values (keys inserted in ascending
// order) for the places that need a document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "models/records.hpp"

namespace kestrune {

// Appends the record JSON: every field under its name, "tag", and when given
// "sequence" and "delta" (the latter for change queries), keys in ascending
// byte order. Output is byte-identical to a sorted-key Boost.JSON serialisation.
void write_record_json(std::string& out, const ClientStats& record, std::string_view tag,
                       std::optional<std::uint64_t> sequence = std::nullopt,
                       std::optional<std::uint64_t> delta = std::nullopt);
void write_record_json(std::string& out, const ServerStats& record, std::string_view tag,
                       std::optional<std::uint64_t> sequence = std::nullopt,
                       std::optional<std::uint64_t> delta = std::nullopt);

// Appends the totals object: one member per counter, keys ascending.
void write_totals_json(std::string& out, const ClientStatsTotals& totals);
void write_totals_json(std::string& out, const ServerStatsTotals& totals);

boost::json::object to_json_with_tag(const ClientStats& record, std::string_view tag);
boost::json::object to_json_with_tag(const ServerStats& record, std::string_view tag);
boost::json::object to_json_with_tag_and_sequence(const ClientStats& record, std::string_view tag,
                                                  std::uint64_t sequence);
boost::json::object to_json_with_tag_and_sequence(const ServerStats& record, std::string_view tag,
                                                  std::uint64_t sequence);

boost::json::object totals_to_json(const ClientStatsTotals& totals);
boost::json::object totals_to_json(const ServerStatsTotals& totals);

}  // namespace kestrune
