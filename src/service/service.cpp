/*
 * Implements the query service's operations and the insert of collected reports. Each public
 * method checks its text arguments first and returns the first failure as an error text. It then
 * uses with_dispatcher to pick the client or server dispatcher and runs a templated step that
 * sends one storage command and maps the reply onto that operation's outcome variant. Across the
 * steps an empty reply from send (the dispatcher channel closed) becomes StorageError and Busy
 * stays Busy; anything a step does not expect is logged at debug level and also becomes
 * StorageError. The overview lists the tags and then queries each one in turn, and collect parses
 * a payload and inserts its record.
 */
#include "service/service.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_state.hpp"
#include "models.hpp"
#include "platform/log.hpp"
#include "platform/ready.hpp"
#include "service/arguments.hpp"
#include "storage/dispatcher.hpp"

namespace kestrune::service {

namespace asio = boost::asio;
namespace command = storage::command;
namespace reply = storage::reply;
using platform::Result;

namespace {

// The single log target passed to every debug line in this file.
constexpr std::string_view target = log_target;

// Chosen at compile time: ClientStats gets the client dispatcher, and any other StatsRecord type
// gets the server dispatcher.
template <StatsRecord T>
const storage::Dispatcher<T>& dispatcher_of(const AppState& state) {
  if constexpr (std::is_same_v<T, ClientStats>) {
    return state.client_dispatcher;
  } else {
    return state.server_dispatcher;
  }
}

// Runs the step with the dispatcher of the record type: the one place where
// the type text becomes a C++ type.
template <class Outcome, class Step>
asio::awaitable<Outcome> with_dispatcher(const AppState& state, RecordType type, Step step) {
  // Every type other than Client goes to the server dispatcher. The step is a generic lambda that
  // is instantiated for both record types, and the awaitable it returns must yield a value
  // convertible to Outcome.
  if (type == RecordType::Client) co_return co_await step(dispatcher_of<ClientStats>(state));
  co_return co_await step(dispatcher_of<ServerStats>(state));
}

// The lines of one query step, in the order of its outcomes.
struct QueryLines {
  // Logged with the count when the step succeeds. A step that logs its own success or not-found
  // line leaves the matching field empty, and other_reply never reaches it.
  std::string_view success;
  std::string_view busy;
  std::string_view not_found;
  std::string_view unexpected;
};

// One table per record-returning step; query_records and query_time_range take these by reference.
constexpr QueryLines newest_lines{
    "Latest query succeeded", "Latest query rejected: server overloaded",
    "Latest query: tag not found", "Unexpected dispatcher result for latest"};
constexpr QueryLines oldest_lines{
    "Oldest query succeeded", "Oldest query rejected: server overloaded",
    "Oldest query: tag not found", "Unexpected dispatcher result for oldest"};
constexpr QueryLines dump_lines{"Dump query succeeded", "Dump query rejected: server overloaded",
                                "Dump query: tag not found",
                                "Unexpected dispatcher result for dump"};
constexpr QueryLines time_range_lines{
    "Time range query succeeded", "Time range query rejected: server overloaded",
    "Time range query: tag not found", "Unexpected dispatcher result for time range"};

// An empty optional from dispatcher.send is treated as a closed channel. Every step logs this line
// and answers StorageError.
void log_channel_closed() {
  KLOG_DEBUG(target, "Dispatcher channel closed");
}

// NotFound, Busy and anything unexpected, alike for every query step except
// the sequence step's not-found line, which carries the sequence.
template <class Outcome, StatsRecord T>
Outcome other_reply(const storage::DispatchResult<T>& result, const std::string& tag,
                    const QueryLines& lines) {
  // Checked in this order: NotFound, then Busy, then anything else. The describe text of an
  // unexpected reply goes into the log only; the caller gets just StorageError.
  if (std::holds_alternative<reply::NotFound>(result)) {
    KLOG_DEBUG(target, lines.not_found, {"tag", tag});
    return outcome::NotFound{};
  }
  if (std::holds_alternative<reply::Busy>(result)) {
    KLOG_DEBUG(target, lines.busy, {"tag", tag});
    return outcome::Busy{};
  }
  KLOG_DEBUG(target, lines.unexpected, {"tag", tag}, {"other", storage::describe(result)});
  return outcome::StorageError{};
}

// The records vector is moved into the matching alternative of RecordList. The count and metadata
// are copied from the storage response rather than taken from the vector's size.
template <StatsRecord T>
outcome::Records records_of(std::string tag, storage::ActorResponse<T>&& response) {
  return outcome::Records{RecordList{std::move(tag), std::move(response.records)}, response.count,
                          response.metadata};
}

// query_newest, query_oldest and query_dump: records, or a refusal.
template <StatsRecord T>
asio::awaitable<QueryResult> query_records(const storage::Dispatcher<T>& dispatcher,
                                           std::string tag, storage::DispatcherCommand<T> command,
                                           const QueryLines& lines) {
  // The tag is passed by reference here and moved only after the last log line that uses it.
  auto result = co_await dispatcher.send(tag, std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  // Ok is the only reply that counts as success for newest, oldest and dump; all other replies go
  // to other_reply.
  if (auto* ok = std::get_if<reply::Ok<T>>(&*result)) {
    KLOG_DEBUG(target, lines.success, {"tag", tag}, {"count", ok->response.count});
    co_return records_of(std::move(tag), std::move(ok->response));
  }
  co_return other_reply<QueryResult>(*result, tag, lines);
}

template <StatsRecord T>
asio::awaitable<QueryResult> query_sequence(const storage::Dispatcher<T>& dispatcher,
                                            std::string tag, std::uint64_t sequence,
                                            std::size_t limit, storage::QueryDirection direction) {
  // Sequence, limit and direction go to storage unchecked here; get_sequence has already checked
  // the limit against the configured maximum.
  storage::DispatcherCommand<T> command = command::BySequence{sequence, limit, direction};
  auto result = co_await dispatcher.send(tag, std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  if (auto* ok = std::get_if<reply::Ok<T>>(&*result)) {
    KLOG_DEBUG(target, "Sequence query succeeded", {"tag", tag}, {"sequence", sequence},
               {"count", ok->response.count});
    co_return records_of(std::move(tag), std::move(ok->response));
  }
  // A buffer exists but has nothing at the anchor. Its metadata is kept so the document can report
  // the buffer's span with count 0.
  if (auto* missed = std::get_if<reply::SequenceNotFound<T>>(&*result)) {
    KLOG_DEBUG(target, "Sequence query: out of range", {"tag", tag}, {"sequence", sequence});
    co_return outcome::OutOfRange{missed->response.metadata};
  }
  // Handled here rather than in other_reply so the log line can carry the sequence; for that
  // reason the lines below leave not_found empty.
  if (std::holds_alternative<reply::NotFound>(*result)) {
    KLOG_DEBUG(target, "Sequence query: tag not found", {"tag", tag}, {"sequence", sequence});
    co_return outcome::NotFound{};
  }
  // Success and not-found are handled above, so only the busy and unexpected lines are read.
  static constexpr QueryLines lines{"", "Sequence query rejected: server overloaded", "",
                                    "Unexpected dispatcher result for sequence"};
  co_return other_reply<QueryResult>(*result, tag, lines);
}

template <StatsRecord T>
asio::awaitable<QueryResult> query_time_range(const storage::Dispatcher<T>& dispatcher,
                                              std::string tag, command::TimeRange range) {
  // The range is moved into the command variant; nothing of it is needed after the send.
  storage::DispatcherCommand<T> command = std::move(range);
  auto result = co_await dispatcher.send(tag, std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  if (auto* ok = std::get_if<reply::Ok<T>>(&*result)) {
    // EmptyWindow needs both conditions: no records came back, and the buffer holds some
    // (metadata.count != 0). A reply with no records from a buffer whose count is 0 falls through
    // to Records with an empty list.
    if (ok->response.records.empty() && ok->response.metadata.count != 0) {
      KLOG_DEBUG(target, "Time range query: no matches inside window", {"tag", tag});
      co_return outcome::EmptyWindow{ok->response.metadata};
    }
    KLOG_DEBUG(target, time_range_lines.success, {"tag", tag}, {"count", ok->response.count});
    co_return records_of(std::move(tag), std::move(ok->response));
  }
  co_return other_reply<QueryResult>(*result, tag, time_range_lines);
}

template <StatsRecord T>
asio::awaitable<ChangesResult> query_changes(const storage::Dispatcher<T>& dispatcher,
                                             std::string tag, command::FindChanges changes) {
  // Copied out before the command takes ownership of the changes, so the success line can still
  // report the field and the threshold.
  const std::string field = changes.field;
  const std::uint64_t min_delta = changes.min_delta;
  storage::DispatcherCommand<T> command = std::move(changes);
  auto result = co_await dispatcher.send(tag, std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  // For this step success is the Changes reply, not Ok. The matches are moved into the ChangeList,
  // and the count and metadata are copied.
  if (auto* found = std::get_if<reply::Changes<T>>(&*result)) {
    auto& response = found->response;
    KLOG_DEBUG(target, "Changes query succeeded", {"tag", tag}, {"field", field},
               {"min_delta", min_delta}, {"count", response.count});
    co_return outcome::Matches{ChangeList{std::move(tag), std::move(response.matches)},
                               response.count, response.metadata};
  }
  static constexpr QueryLines lines{"", "Changes query rejected: server overloaded",
                                    "Changes query: tag not found",
                                    "Unexpected dispatcher result for changes"};
  co_return other_reply<ChangesResult>(*result, tag, lines);
}

template <StatsRecord T>
asio::awaitable<StatusResult> query_status(const storage::Dispatcher<T>& dispatcher,
                                           std::string tag) {
  // Status carries no parameters; the tag alone picks the buffer.
  storage::DispatcherCommand<T> command = command::Status{};
  auto result = co_await dispatcher.send(tag, std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  if (auto* status = std::get_if<reply::Status>(&*result)) {
    KLOG_DEBUG(target, "Status query succeeded", {"tag", tag});
    // The totals object is moved out of the reply, and the metadata is copied alongside it.
    co_return outcome::Found{std::move(status->response.totals), status->response.metadata};
  }
  static constexpr QueryLines lines{"", "Status query rejected: server overloaded",
                                    "Status query: tag not found",
                                    "Unexpected dispatcher result for status"};
  co_return other_reply<StatusResult>(*result, tag, lines);
}

// `success` is the line logged with the count: the tags endpoint's own, or
// that of the query that lists the tags on its way.
template <StatsRecord T>
asio::awaitable<TagsResult> list_tags_dispatched(const storage::Dispatcher<T>& dispatcher,
                                                 std::string_view success = "GET /tags succeeded") {
  // Listing concerns no single tag, so it is sent with an empty tag string.
  storage::DispatcherCommand<T> command = command::ListTags{};
  auto result = co_await dispatcher.send(std::string(), std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  // The tag names are moved out in the order the storage gave them. This step does no sorting;
  // query_overview sorts its own copy.
  if (auto* tags = std::get_if<reply::Tags>(&*result)) {
    KLOG_DEBUG(target, success, {"count", tags->tags.size()});
    co_return outcome::Tags{std::move(tags->tags)};
  }
  if (std::holds_alternative<reply::Busy>(*result)) {
    KLOG_DEBUG(target, "List tags rejected: server overloaded");
    co_return outcome::Busy{};
  }
  // The describe text is joined into the message itself, not passed as a separate field as the
  // other steps do.
  KLOG_DEBUG(target, "Unexpected dispatcher result for list_tags: " + storage::describe(*result));
  co_return outcome::StorageError{};
}

// What the dispatcher's answer to an insert of `tag` means to the sender.
template <StatsRecord T>
CollectResult insert_outcome(const std::optional<storage::DispatchResult<T>>& result,
                             std::string tag) {
  // The tag is taken by value so it can be moved into CapacityExceeded, which keeps it for its
  // error text.
  if (!result) {
    log_channel_closed();
    return outcome::StorageError{};
  }
  if (auto* inserted = std::get_if<reply::Inserted>(&*result)) {
    KLOG_DEBUG(target, "Record inserted successfully", {"tag", tag},
               {"sequence", inserted->sequence});
    return outcome::Inserted{inserted->sequence};
  }
  // The storage holds its maximum number of tags and this tag is new; count_collect counts this as
  // a TagLimit rejection.
  if (std::holds_alternative<reply::CapacityExceeded>(*result)) {
    KLOG_DEBUG(target, "Rejecting insert: dispatcher at capacity", {"tag", tag});
    return outcome::CapacityExceeded{std::move(tag)};
  }
  if (std::holds_alternative<reply::Busy>(*result)) {
    KLOG_DEBUG(target, "Insert rejected: server overloaded", {"tag", tag});
    return outcome::Busy{};
  }
  // An insert should never answer NotFound. Both branches end in StorageError and differ only in
  // the log line.
  if (std::holds_alternative<reply::NotFound>(*result)) {
    KLOG_DEBUG(target, "Unexpected NotFound on insert", {"tag", tag});
  } else {
    KLOG_DEBUG(target, "Unexpected dispatcher response on insert: " + storage::describe(*result),
               {"tag", tag});
  }
  return outcome::StorageError{};
}

template <StatsRecord T>
asio::awaitable<SeriesResult> query_series(const storage::Dispatcher<T>& dispatcher,
                                           std::string tag, command::Series series) {
  // Copied, not moved: from, to and points are read again below when the tag turns out to be
  // unknown.
  storage::DispatcherCommand<T> command = series;
  auto result = co_await dispatcher.send(tag, std::move(command));
  if (!result) {
    log_channel_closed();
    co_return outcome::StorageError{};
  }
  if (auto* found = std::get_if<reply::Series<T>>(&*result)) {
    KLOG_DEBUG(target, "Series query succeeded", {"tag", tag},
               {"buckets", found->response.series.buckets.size()});
    co_return outcome::SeriesFound{std::move(found->response.series), found->response.metadata};
  }
  if (std::holds_alternative<reply::NotFound>(*result)) {
    KLOG_DEBUG(target, "Series query: tag not found", {"tag", tag});
    storage::Series<T> empty;
    // Only when both bounds were given does an unknown tag get the empty buckets of that range.
    // Otherwise it gets a default Series, and in both cases metadata stays nullopt, so the
    // document omits it.
    if (series.from && series.to) {
      empty = storage::empty_series<T>(*series.from, *series.to, series.points);
    }
    co_return outcome::SeriesFound{std::move(empty), std::nullopt};
  }
  if (std::holds_alternative<reply::Busy>(*result)) {
    KLOG_DEBUG(target, "Series query rejected: server overloaded", {"tag", tag});
    co_return outcome::Busy{};
  }
  KLOG_DEBUG(target, "Unexpected dispatcher result for series", {"tag", tag},
             {"other", storage::describe(*result)});
  co_return outcome::StorageError{};
}

// The collector's wall-clock time of a steady-clock instant in the past.
std::int64_t wall_clock_ns(std::chrono::steady_clock::time_point instant,
                           std::chrono::system_clock::time_point wall_now,
                           std::chrono::steady_clock::time_point steady_now) {
  // Subtracts the steady time that has passed since the instant from the current wall time.
  // Example: with wall_now at T and steady_now three seconds after instant, the result is T minus
  // 3 s, in nanoseconds since the epoch.
  const auto wall = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   steady_now - instant);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
}

template <StatsRecord T>
asio::awaitable<OverviewResult> query_overview(const storage::Dispatcher<T>& dispatcher,
                                               std::uint64_t window_secs) {
  // Lists the tags through the same step as the tags endpoint, but with its own success line. A
  // Busy or StorageError from listing is returned unchanged.
  auto listed = co_await list_tags_dispatched<T>(dispatcher, "Overview: tags listed");
  if (auto* busy = std::get_if<outcome::Busy>(&listed)) co_return *busy;
  if (auto* error = std::get_if<outcome::StorageError>(&listed)) co_return *error;
  auto& tags = std::get<outcome::Tags>(listed).tags;
  // Sorted so the overview lists tags by name, whatever order the storage listed them in.
  std::sort(tags.begin(), tags.end());
  outcome::OverviewFound found;
  found.window_secs = window_secs;
  found.tags.reserve(tags.size());
  // The seconds are multiplied in uint64 and then cast. Example: window_secs 300 gives
  // 300'000'000'000 ns.
  const auto window_ns = static_cast<std::int64_t>(window_secs * 1'000'000'000);
  for (auto& tag : tags) {
    // One Overview command per tag, each awaited before the next is sent, so the tags are queried
    // one after another.
    storage::DispatcherCommand<T> command = command::Overview{window_ns};
    auto result = co_await dispatcher.send(tag, std::move(command));
    if (!result) {
      log_channel_closed();
      co_return outcome::StorageError{};
    }
    if (auto* overview = std::get_if<reply::Overview<T>>(&*result)) {
      // An empty response adds no entry for this tag and the loop moves on.
      if (!overview->response) continue;
      auto& response = *overview->response;
      // The tag string is moved out of the sorted list. Fresh wall and steady readings are taken
      // for each tag when converting its last insert, and the count is the buffer's metadata
      // count.
      found.tags.push_back(
          outcome::TagOverview{std::move(tag), std::move(response.overview),
                               wall_clock_ns(response.last_insert, std::chrono::system_clock::now(),
                                             std::chrono::steady_clock::now()),
                               response.metadata.count});
      continue;
    }
    // Evicted since it was listed: it has nothing to show any more.
    if (std::holds_alternative<reply::NotFound>(*result)) continue;
    // One Busy tag ends the whole overview, and the entries gathered so far are discarded.
    if (std::holds_alternative<reply::Busy>(*result)) {
      KLOG_DEBUG(target, "Overview query rejected: server overloaded", {"tag", tag});
      co_return outcome::Busy{};
    }
    KLOG_DEBUG(target, "Unexpected dispatcher result for overview", {"tag", tag},
               {"other", storage::describe(*result)});
    co_return outcome::StorageError{};
  }
  KLOG_DEBUG(target, "Overview query succeeded", {"count", found.tags.size()});
  co_return found;
}

}  // namespace

// Checks run in this order: limit, then type. A limit above state_->max_query_limit is therefore
// reported even when the type is also invalid.
asio::awaitable<Result<QueryResult>> KestruneService::get_latest(std::string type, std::string tag,
                                                                 std::size_t limit) const {
  auto checked = check_limit(limit, state_->max_query_limit);
  if (!checked) co_return platform::failure(checked.error());
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<QueryResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        // The lambda captures by reference and is called once, which is why moving the tag out of
        // it is sound.
        return query_records<T>(dispatcher, std::move(tag), command::GetNewest{limit},
                                newest_lines);
      });
}

asio::awaitable<Result<QueryResult>> KestruneService::get_oldest(std::string type, std::string tag,
                                                                 std::size_t limit) const {
  auto checked = check_limit(limit, state_->max_query_limit);
  if (!checked) co_return platform::failure(checked.error());
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<QueryResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_records<T>(dispatcher, std::move(tag), command::GetOldest{limit},
                                oldest_lines);
      });
}

// A dump takes no limit, so only the type is checked.
asio::awaitable<Result<QueryResult>> KestruneService::dump_tag(std::string type,
                                                               std::string tag) const {
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<QueryResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_records<T>(dispatcher, std::move(tag), command::Dump{}, dump_lines);
      });
}

// seq and direction are passed through as they are; only the limit and the type are checked here.
asio::awaitable<Result<QueryResult>> KestruneService::get_sequence(
    std::string type, std::string tag, std::uint64_t seq, std::size_t limit,
    storage::QueryDirection direction) const {
  auto checked = check_limit(limit, state_->max_query_limit);
  if (!checked) co_return platform::failure(checked.error());
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<QueryResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_sequence<T>(dispatcher, std::move(tag), seq, limit, direction);
      });
}

asio::awaitable<Result<QueryResult>> KestruneService::get_range(
    std::string type, std::string tag, std::optional<std::string> from,
    std::optional<std::string> to, std::optional<std::string> limit,
    std::optional<std::string> direction, std::optional<std::string> event) const {
  // Checks run in this order: window, limit, direction, optional event, then type. The first
  // failure is the one returned.
  auto window = parse_time_window(from, to);
  if (!window) co_return platform::failure(window.error());
  auto checked_limit = parse_limit(limit, state_->max_query_limit);
  if (!checked_limit) co_return platform::failure(checked_limit.error());
  auto checked_direction = parse_optional_direction(direction);
  if (!checked_direction) co_return platform::failure(checked_direction.error());
  // An event is checked only when one was given; without one the range carries no event.
  if (event) {
    if (auto valid = validate_event(*event); !valid) co_return platform::failure(valid.error());
  }
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  // Built only after every check passes. It takes the parsed bounds, the limit and direction, and
  // the event string moved in.
  command::TimeRange range(window->from, window->to, *checked_limit, *checked_direction,
                           std::move(event));
  co_return co_await with_dispatcher<QueryResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_time_range<T>(dispatcher, std::move(tag), std::move(range));
      });
}

asio::awaitable<Result<ChangesResult>> KestruneService::get_changes(
    std::string type, std::string tag, std::string field, std::optional<std::string> min_delta,
    std::optional<std::string> from, std::optional<std::string> to,
    std::optional<std::string> limit, std::optional<std::string> direction) const {
  // The type is parsed first here, unlike in the other methods, because the change field is
  // checked against the record type.
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  if (auto valid = validate_change_field(*record_type, type, field); !valid) {
    co_return platform::failure(valid.error());
  }
  auto window = parse_time_window(from, to);
  if (!window) co_return platform::failure(window.error());
  auto checked_min_delta = parse_min_delta(min_delta);
  if (!checked_min_delta) co_return platform::failure(checked_min_delta.error());
  auto checked_limit = parse_limit(limit, state_->max_query_limit);
  if (!checked_limit) co_return platform::failure(checked_limit.error());
  auto checked_direction = parse_optional_direction(direction);
  if (!checked_direction) co_return platform::failure(checked_direction.error());
  // The field is moved into the command, together with the parsed threshold, bounds, limit and
  // direction.
  command::FindChanges changes(std::move(field), *checked_min_delta, window->from, window->to,
                               *checked_limit, *checked_direction);
  co_return co_await with_dispatcher<ChangesResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_changes<T>(dispatcher, std::move(tag), std::move(changes));
      });
}

asio::awaitable<Result<StatusResult>> KestruneService::get_status(std::string type,
                                                                  std::string tag) const {
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<StatusResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_status<T>(dispatcher, std::move(tag));
      });
}

// Uses the default success line, the one for the tags endpoint.
asio::awaitable<Result<TagsResult>> KestruneService::list_tags(std::string type) const {
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<TagsResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return list_tags_dispatched<T>(dispatcher);
      });
}

asio::awaitable<Result<SeriesResult>> KestruneService::get_series(
    std::string type, std::string tag, std::optional<std::string> from,
    std::optional<std::string> to, std::optional<std::string> points) const {
  auto window = parse_time_window(from, to);
  if (!window) co_return platform::failure(window.error());
  auto checked_points = parse_points(points);
  if (!checked_points) co_return platform::failure(checked_points.error());
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  // Const and captured by reference; query_series takes its own copy so it can build empty buckets
  // from it.
  const command::Series series{window->from, window->to, *checked_points};
  co_return co_await with_dispatcher<SeriesResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_series<T>(dispatcher, std::move(tag), series);
      });
}

asio::awaitable<Result<OverviewResult>> KestruneService::get_overview(
    std::string type, std::optional<std::string> window) const {
  // Parsed before the type, so an invalid window is reported even when the type is also invalid.
  auto window_secs = parse_window_secs(window);
  if (!window_secs) co_return platform::failure(window_secs.error());
  auto record_type = parse_record_type(type);
  if (!record_type) co_return platform::failure(record_type.error());
  co_return co_await with_dispatcher<OverviewResult>(
      *state_, *record_type, [&]<StatsRecord T>(const storage::Dispatcher<T>& dispatcher) {
        return query_overview<T>(dispatcher, *window_secs);
      });
}

namespace {

// Stores one report's record under its tag. A coroutine of its own, whose
// frame holds one record type's request and reply only: one holding both
// types' and the parsed payload too is past the size Asio recycles per
// thread, and went to the heap for every report.
template <StatsRecord T>
asio::awaitable<Result<CollectResult>> insert(const storage::Dispatcher<T>& dispatcher,
                                              std::string tag, T record) {
  // The record is moved into the command, and the command into send. Only the tag stays in this
  // frame, for the outcome.
  storage::DispatcherCommand<T> command = command::Insert<T>{std::move(record)};
  auto result = co_await dispatcher.send(tag, std::move(command));
  co_return insert_outcome(result, std::move(tag));
}

}  // namespace

// Not a coroutine: the payload is read at once, and the awaitable returned is
// the insert of its record type (or the refusal, ready at once).
void KestruneService::count_collect(const Result<CollectResult>& result) const {
  using ops::CollectRejection;
  // A failed result means the payload was refused before any insert and is counted as Invalid.
  // Inserted and other successes count nothing here.
  if (!result) {
    state_->counters->reject(CollectRejection::Invalid);
    return;
  }
  // Each refusal maps to one counter: CapacityExceeded to TagLimit, Busy to Busy, StorageError to
  // StorageGone.
  std::visit(
      [this](const auto& outcome) {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, outcome::CapacityExceeded>) {
          state_->counters->reject(CollectRejection::TagLimit);
        } else if constexpr (std::is_same_v<O, outcome::Busy>) {
          state_->counters->reject(CollectRejection::Busy);
        } else if constexpr (std::is_same_v<O, outcome::StorageError>) {
          state_->counters->reject(CollectRejection::StorageGone);
        }
      },
      *result);
}

// The payload view is parsed before this returns. Only the moved tag and record go into insert's
// frame, so the view does not need to outlive the call.
asio::awaitable<Result<CollectResult>> KestruneService::collect(std::string_view payload) const {
  auto parsed = parse_pingrove_payload(payload);
  // A parse failure returns an awaitable that is ready at once and carries the error text, so no
  // storage command is sent.
  if (!parsed) return platform::ready<Result<CollectResult>>(platform::failure(parsed.error()));
  // A client payload goes to the client dispatcher; every other parsed payload is taken as a
  // server payload and goes to the server dispatcher.
  if (auto* client = std::get_if<ClientPayload>(&*parsed)) {
    return insert(state_->client_dispatcher, std::move(client->tag), std::move(client->record));
  }
  auto& server = std::get<ServerPayload>(*parsed);
  return insert(state_->server_dispatcher, std::move(server.tag), std::move(server.record));
}

}  // namespace kestrune::service
