#pragma once

// The messages of the storage: what callers ask a dispatcher, what the
// dispatcher forwards to a tag actor, and the one result that answers each
// request. Messages are moved, never shared: a request owns its tag, record,
// field text and reply sender.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "models.hpp"
#include "platform/channel.hpp"
#include "storage/actor.hpp"
#include "storage/series.hpp"

namespace kestrune::storage {

// What a caller asks for. The arguments reach the ring buffer unchanged;
// checking them is the caller's business.
namespace command {

template <class T>
struct Insert {
  T record;

  friend bool operator==(const Insert&, const Insert&) = default;
};

struct GetNewest {
  std::size_t limit = 0;

  friend bool operator==(const GetNewest&, const GetNewest&) = default;
};

struct GetOldest {
  std::size_t limit = 0;

  friend bool operator==(const GetOldest&, const GetOldest&) = default;
};

struct Dump {
  friend bool operator==(const Dump&, const Dump&) = default;
};

struct BySequence {
  std::uint64_t sequence = 0;
  std::size_t limit = 0;
  QueryDirection direction = QueryDirection::Forward;

  friend bool operator==(const BySequence&, const BySequence&) = default;
};

struct ListTags {
  friend bool operator==(const ListTags&, const ListTags&) = default;
};

struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};

// TimeRange and FindChanges own strings and have constructors on purpose: g++
// 12 miscompiles a braced aggregate temporary with such members inside a
// co_await expression (`co_await d.send(tag, FindChanges{...})`), copying it
// bitwise and freeing its buffer twice. A constructor call is safe.
struct TimeRange {
  TimeRange() = default;
  TimeRange(std::optional<std::int64_t> from, std::optional<std::int64_t> to, std::size_t limit,
            QueryDirection direction, std::optional<std::string> event)
      : from(from), to(to), limit(limit), direction(direction), event(std::move(event)) {}

  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::size_t limit = 0;
  QueryDirection direction = QueryDirection::Forward;
  std::optional<std::string> event;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct FindChanges {
  FindChanges() = default;
  FindChanges(std::string field, std::uint64_t min_delta, std::optional<std::int64_t> from,
              std::optional<std::int64_t> to, std::size_t limit, QueryDirection direction)
      : field(std::move(field)),
        min_delta(min_delta),
        from(from),
        to(to),
        limit(limit),
        direction(direction) {}

  std::string field;
  std::uint64_t min_delta = 0;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::size_t limit = 0;
  QueryDirection direction = QueryDirection::Forward;

  friend bool operator==(const FindChanges&, const FindChanges&) = default;
};

// The records of a time range in at most `points` (>= 1) buckets (see
// series.hpp).
struct Series {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::size_t points = 1;

  friend bool operator==(const Series&, const Series&) = default;
};

// The newest record and the newest `window_ns` (>= 1) of records.
struct Overview {
  std::int64_t window_ns = 1;

  friend bool operator==(const Overview&, const Overview&) = default;
};

}  // namespace command

template <class T>
using DispatcherCommand =
    std::variant<command::Insert<T>, command::GetNewest, command::GetOldest, command::Dump,
                 command::BySequence, command::ListTags, command::Status, command::TimeRange,
                 command::FindChanges, command::Series, command::Overview>;

// The commands an actor executes: every dispatcher command but ListTags, in
// the same order.
template <class T>
using ActorOperation =
    std::variant<command::Insert<T>, command::GetNewest, command::GetOldest, command::Dump,
                 command::BySequence, command::Status, command::TimeRange, command::FindChanges,
                 command::Series, command::Overview>;

// Records of one reply, ascending by sequence, and the buffer after the command.
template <class T>
struct ActorResponse {
  std::vector<Record<T>> records;
  std::size_t count = 0;  // records.size()
  BufferMetadata metadata;

  friend bool operator==(const ActorResponse&, const ActorResponse&) = default;
};

template <class T>
struct ChangesResponse {
  std::vector<ChangeMatch<T>> matches;
  std::size_t count = 0;  // matches.size()
  BufferMetadata metadata;

  friend bool operator==(const ChangesResponse&, const ChangesResponse&) = default;
};

struct StatusResponse {
  boost::json::object totals;  // the tag's window totals
  BufferMetadata metadata;

  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

template <class T>
struct SeriesResponse {
  Series<T> series;
  BufferMetadata metadata;

  friend bool operator==(const SeriesResponse&, const SeriesResponse&) = default;
};

template <class T>
struct OverviewResponse {
  Overview<T> overview;
  std::chrono::steady_clock::time_point last_insert;  // of the newest record
  BufferMetadata metadata;

  friend bool operator==(const OverviewResponse&, const OverviewResponse&) = default;
};

// The alternatives of a DispatchResult.
namespace reply {

// GetNewest, GetOldest, Dump, TimeRange, and BySequence when it found records.
template <class T>
struct Ok {
  ActorResponse<T> response;

  friend bool operator==(const Ok&, const Ok&) = default;
};

struct Inserted {
  std::uint64_t sequence = 0;

  friend bool operator==(const Inserted&, const Inserted&) = default;
};

// No actor for the tag, or its channel was closed.
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

// BySequence found nothing or missed an exact anchor: no records, count 0,
// the buffer's metadata.
template <class T>
struct SequenceNotFound {
  ActorResponse<T> response;

  friend bool operator==(const SequenceNotFound&, const SequenceNotFound&) = default;
};

// Insert for a new tag while the tag limit is reached.
struct CapacityExceeded {
  friend bool operator==(const CapacityExceeded&, const CapacityExceeded&) = default;
};

// A full request channel (send) or a full actor channel (dispatcher).
struct Busy {
  friend bool operator==(const Busy&, const Busy&) = default;
};

struct Tags {
  std::vector<std::string> tags;

  friend bool operator==(const Tags&, const Tags&) = default;
};

struct Status {
  StatusResponse response;

  friend bool operator==(const Status&, const Status&) = default;
};

template <class T>
struct Changes {
  ChangesResponse<T> response;

  friend bool operator==(const Changes&, const Changes&) = default;
};

template <class T>
struct Series {
  SeriesResponse<T> response;

  friend bool operator==(const Series&, const Series&) = default;
};

// Also the answer of an actor whose buffer is still empty.
template <class T>
struct Overview {
  std::optional<OverviewResponse<T>> response;

  friend bool operator==(const Overview&, const Overview&) = default;
};

}  // namespace reply

template <class T>
using DispatchResult =
    std::variant<reply::Ok<T>, reply::Inserted, reply::NotFound, reply::SequenceNotFound<T>,
                 reply::CapacityExceeded, reply::Busy, reply::Tags, reply::Status,
                 reply::Changes<T>, reply::Series<T>, reply::Overview<T>>;

// One reply per request. Whoever holds the sender answers once; dropping it
// unanswered tells the waiting caller that the storage is gone.
template <class T>
using ReplySender = platform::OneShotSender<DispatchResult<T>>;
template <class T>
using ReplyReceiver = platform::OneShotReceiver<DispatchResult<T>>;

template <class T>
struct DispatcherRequest {
  std::string tag;  // ignored for ListTags
  DispatcherCommand<T> command;
  ReplySender<T> reply;
};

// An actor serves one tag, so its commands carry none.
template <class T>
struct ActorCommand {
  ActorOperation<T> command;
  ReplySender<T> reply;
};

// An actor telling its dispatcher that no record arrived for its idle time.
struct IdleNotification {
  std::string tag;
  std::chrono::steady_clock::time_point idle_at;

  friend bool operator==(const IdleNotification&, const IdleNotification&) = default;
};

// Capacity of each dispatcher's idle notification channel, shared by its actors.
inline constexpr std::size_t idle_channel_size = 256;

// The variant's name and its key figures, for log lines: "Inserted(4)",
// "Ok(count=3)", "Tags(count=2)", "Busy".
template <class T>
std::string describe(const DispatchResult<T>& result) {
  struct Visitor {
    std::string operator()(const reply::Ok<T>& r) const {
      return "Ok(count=" + std::to_string(r.response.count) + ")";
    }
    std::string operator()(const reply::Inserted& r) const {
      return "Inserted(" + std::to_string(r.sequence) + ")";
    }
    std::string operator()(const reply::NotFound&) const { return "NotFound"; }
    std::string operator()(const reply::SequenceNotFound<T>& r) const {
      return "SequenceNotFound(count=" + std::to_string(r.response.count) + ")";
    }
    std::string operator()(const reply::CapacityExceeded&) const { return "CapacityExceeded"; }
    std::string operator()(const reply::Busy&) const { return "Busy"; }
    std::string operator()(const reply::Tags& r) const {
      return "Tags(count=" + std::to_string(r.tags.size()) + ")";
    }
    std::string operator()(const reply::Status&) const { return "Status"; }
    std::string operator()(const reply::Changes<T>& r) const {
      return "Changes(count=" + std::to_string(r.response.count) + ")";
    }
    std::string operator()(const reply::Series<T>& r) const {
      return "Series(buckets=" + std::to_string(r.response.series.buckets.size()) + ")";
    }
    std::string operator()(const reply::Overview<T>& r) const {
      return r.response ? "Overview" : "Overview(empty)";
    }
  };
  return std::visit(Visitor{}, result);
}

}  // namespace kestrune::storage
