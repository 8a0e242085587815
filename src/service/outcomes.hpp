#pragma once

// What the query service answers: one outcome type per operation, each a
// variant whose first alternative is the success and whose others are the
// storage's refusals. Validation failures are not outcomes but error texts.
//
// Records stay in their stored form until a document writes them: a dump or a
// large limit returns hundreds of thousands of records, and writing each one
// straight into the response body is what keeps those answers fast.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "models.hpp"
#include "storage/actor.hpp"
#include "storage/series.hpp"

namespace kestrune::service {

// The records of one reply and the tag they belong to, ascending by sequence.
struct RecordList {
  std::string tag;
  std::variant<std::vector<storage::Record<ClientStats>>, std::vector<storage::Record<ServerStats>>>
      records;

  std::size_t size() const noexcept {
    return std::visit([](const auto& list) { return list.size(); }, records);
  }
};

// The matches of a changes reply: each record with the increase of the watched
// counter since its predecessor.
struct ChangeList {
  std::string tag;
  std::variant<std::vector<storage::ChangeMatch<ClientStats>>,
               std::vector<storage::ChangeMatch<ServerStats>>>
      matches;

  std::size_t size() const noexcept {
    return std::visit([](const auto& list) { return list.size(); }, matches);
  }
};

namespace outcome {

struct Records {
  RecordList records;
  std::size_t count = 0;  // records returned
  storage::BufferMetadata metadata;
};

// A sequence query that found nothing at its anchor.
struct OutOfRange {
  storage::BufferMetadata metadata;
};

// A time window that matched nothing in a buffer that holds records.
struct EmptyWindow {
  storage::BufferMetadata metadata;
};

// No buffer for the tag.
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

// A storage queue was full; the caller may retry.
struct Busy {
  friend bool operator==(const Busy&, const Busy&) = default;
};

// The storage is gone or answered something it should not have.
struct StorageError {
  friend bool operator==(const StorageError&, const StorageError&) = default;

  // What the HTTP API and the MCP tools tell the caller.
  static constexpr std::string_view text = "internal storage error";
};

struct Matches {
  ChangeList records;
  std::size_t count = 0;  // matches returned
  storage::BufferMetadata metadata;
};

struct Found {
  boost::json::object totals;  // the window totals, one member per counter
  storage::BufferMetadata metadata;
};

struct Tags {
  std::vector<std::string> tags;  // in the order the storage listed them
};

struct Inserted {
  std::uint64_t sequence = 0;
};

// The storage already holds its maximum number of tags and `tag` is new.
struct CapacityExceeded {
  std::string tag;

  // What the HTTP API and the MCP tools tell the caller.
  std::string text() const {
    return "storage full for tag '" + tag + "': maximum concurrent tags reached";
  }
};

// A tag's records in time buckets. An unknown tag has an empty series, or
// the empty buckets of the range when both bounds were given.
struct SeriesFound {
  std::variant<storage::Series<ClientStats>, storage::Series<ServerStats>> series;
  std::optional<storage::BufferMetadata> metadata;  // when the tag has a buffer
};

struct TagOverview {
  std::string tag;
  std::variant<storage::Overview<ClientStats>, storage::Overview<ServerStats>> overview;
  std::int64_t last_insert_ns = 0;  // collector clock, nanoseconds since the epoch
  std::size_t count = 0;            // records in the tag's buffer
};

// Every tag of one type, by name.
struct OverviewFound {
  std::vector<TagOverview> tags;
  std::uint64_t window_secs = 0;
};

}  // namespace outcome

using QueryResult = std::variant<outcome::Records, outcome::OutOfRange, outcome::EmptyWindow,
                                 outcome::NotFound, outcome::Busy, outcome::StorageError>;
using ChangesResult =
    std::variant<outcome::Matches, outcome::NotFound, outcome::Busy, outcome::StorageError>;
using StatusResult =
    std::variant<outcome::Found, outcome::NotFound, outcome::Busy, outcome::StorageError>;
using TagsResult = std::variant<outcome::Tags, outcome::Busy, outcome::StorageError>;
using SeriesResult = std::variant<outcome::SeriesFound, outcome::Busy, outcome::StorageError>;
using OverviewResult = std::variant<outcome::OverviewFound, outcome::Busy, outcome::StorageError>;
using CollectResult = std::variant<outcome::Inserted, outcome::CapacityExceeded, outcome::Busy,
                                   outcome::StorageError>;

}  // namespace kestrune::service
