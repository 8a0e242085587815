#pragma once

// The query strings of the query endpoints, decoded as form data into one
// structure per endpoint. Unknown parameters are ignored; a parameter given
// twice, a required one missing, or a numeric one that does not read as an
// unsigned integer is refused with a description naming the parameter
// ("missing field `tag`", "duplicate field `limit`", "limit: invalid digit
// found in string"), for the caller to answer with query_rejection().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::handlers {

struct TagsQuery {
  std::string type;
};

struct LatestQuery {
  std::string tag;
  std::string type;
  std::size_t limit = 1;
};

struct OldestQuery {
  std::string tag;
  std::string type;
  std::size_t limit = 1;
};

struct SequenceQuery {
  std::string tag;
  std::string type;
  std::uint64_t seq = 0;
  std::size_t limit = 1;
  std::optional<std::string> direction;
};

struct StatusQuery {
  std::string tag;
  std::string type;
};

// Limit and the other optional values stay text: the service reads them.
struct RangeQuery {
  std::string tag;
  std::string type;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> limit;
  std::optional<std::string> direction;
  std::optional<std::string> event;
};

struct ChangesQuery {
  std::string tag;
  std::string type;
  std::string field;
  std::optional<std::string> min_delta;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> limit;
  std::optional<std::string> direction;
};

struct DumpQuery {
  std::string tag;
  std::string type;
};

struct SeriesQuery {
  std::string tag;
  std::string type;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> points;
};

struct OverviewQuery {
  std::string type;
  std::optional<std::string> window;
};

// Each decodes the raw query (the text after '?', possibly empty).
platform::Result<TagsQuery> decode_tags_query(std::string_view raw);
platform::Result<LatestQuery> decode_latest_query(std::string_view raw);
platform::Result<OldestQuery> decode_oldest_query(std::string_view raw);
platform::Result<SequenceQuery> decode_sequence_query(std::string_view raw);
platform::Result<StatusQuery> decode_status_query(std::string_view raw);
platform::Result<RangeQuery> decode_range_query(std::string_view raw);
platform::Result<ChangesQuery> decode_changes_query(std::string_view raw);
platform::Result<DumpQuery> decode_dump_query(std::string_view raw);
platform::Result<SeriesQuery> decode_series_query(std::string_view raw);
platform::Result<OverviewQuery> decode_overview_query(std::string_view raw);

}  // namespace kestrune::handlers
