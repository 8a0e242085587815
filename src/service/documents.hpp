#pragma once

// The result documents: the JSON every successful answer carries, over HTTP
// and through the MCP tools alike. Each formatter returns compact JSON text
// with every object's keys in ascending byte order. Records are written
// straight into the text in their fixed key order, with no document model in
// between, so a whole buffer costs one pass and one allocation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/outcomes.hpp"
#include "storage/actor.hpp"

namespace kestrune::service {

// Appends the metadata block: capacity, `count`, the sequence span and, when
// the buffer holds records, its newest and oldest sender timestamps.
void write_metadata_json(std::string& out, const storage::BufferMetadata& metadata,
                         std::size_t count);

// {"metadata":...,"records":[...]} when records were returned; {"records":[]}
// without metadata when none were or the tag has no buffer; the metadata with
// count 0 for OutOfRange and EmptyWindow. Busy and StorageError are the
// caller's to answer (std::logic_error).
std::string format_query_result(const QueryResult& result);

// Like the records document, each record with its "delta"; the metadata is
// present whenever the buffer itself holds records, even with no match.
std::string format_changes_result(const ChangesResult& result);

// {"metadata":...,"status":{totals..., "tag", "type"}} for a buffer holding
// records; {} for an empty buffer or an unknown tag.
std::string format_status_result(const StatusResult& result, std::string_view tag,
                                 std::string_view type);

// {"bucket_ns","buckets","columns":{name: [one value per bucket]},"from",
// "metadata","tag","to","type"}: from and to only with buckets, metadata only
// when the tag has a buffer. Column "t" is each bucket's start in seconds
// since the epoch; "n" its record count; gauges null where no record had data.
std::string format_series_result(const outcome::SeriesFound& found, std::string_view tag,
                                 std::string_view type);

// {"count","tags":[{"count","interval_ns","last_insert","latest","sparkline",
// "tag","window","window_records"}],"type","window_secs"}.
std::string format_overview_result(const outcome::OverviewFound& found, std::string_view type);

// {"sequence":n,"status":"ok"}; only for Inserted (std::logic_error otherwise).
std::string format_collect_result(const CollectResult& result);

// {"count":n,"tags":[...],"type":type}, tags in the order given.
std::string format_list_tags(const std::vector<std::string>& tags, std::string_view type);

}  // namespace kestrune::service
