/*
 * Runs one tag's actor. TagActor owns the ring buffer, the running counter totals and an optional
 * published snapshot, and turns each ActorCommand into a DispatchResult through a run overload
 * picked by std::visit. serve waits on a single doorbell rung by both the command channel and a
 * steady_timer: it runs queued commands first, returns once the channel is finished, and on a
 * timer firing either re-arms for the rest of the quiet interval or compares the last insert with
 * the idle timeout and sends an IdleNotification. actor_task builds the actor, logs and returns if
 * construction throws, and otherwise awaits serve; spawn_actor hands that task to platform::spawn.
 */
#include "storage/tag_actor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "platform/doorbell.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kestrune::storage {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

std::string duration_text(std::uint64_t seconds) {
  return std::to_string(seconds) + "s";
}

// Splits the nanoseconds since the clock's epoch into whole seconds and a nine-digit fraction,
// e.g. 12000000500 ns gives "12.000000500s".
std::string instant_text(Clock::time_point instant) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch());
  const auto count = ns.count();
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09llds", static_cast<long long>(count / 1'000'000'000),
                static_cast<long long>(count % 1'000'000'000));
  return text;
}

std::string optional_text(const std::optional<std::int64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : "None";
}

}  // namespace detail

// Worked values: 10 s gives 5000 ms, 59 s gives 29500 ms, and 60 s or more gives 30 s. Below 60
// the product of seconds and 500 cannot overflow.
std::optional<std::chrono::milliseconds> idle_check_interval(std::uint64_t idle_timeout_secs) {
  if (idle_timeout_secs == 0) return std::nullopt;
  if (idle_timeout_secs < 60) return std::chrono::milliseconds(idle_timeout_secs * 500);
  return std::chrono::seconds(30);
}

namespace {

constexpr std::string_view target = dispatcher_log_target;

// The idle timeout as a clock duration; a timeout beyond the clock's range
// (hundreds of years) can never elapse.
Clock::duration idle_duration(std::uint64_t seconds) {
  // The clock's largest duration in whole seconds; anything below it fits an int64, so the cast on
  // the last line cannot overflow.
  constexpr auto max_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  if (seconds >= max_seconds) return Clock::duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The state one actor owns and the execution of each command. Runs only on
// the actor's task.
template <StatsRecord T>
class TagActor {
 public:
  using Totals = typename T::Totals;

  TagActor(std::string tag, std::size_t buffer_length, std::shared_ptr<PublishedTag<T>> published)
      : tag_(std::move(tag)),
        buffer_length_(buffer_length),
        buffer_(buffer_length),
        published_(std::move(published)) {}

  const std::string& tag() const { return tag_; }

  // Measured from the last insert, not the last command, so a stream of queries alone does not
  // keep the actor from counting as idle.
  bool idle_for(Clock::duration timeout, Clock::time_point now) const {
    return now - buffer_.last_insert() >= timeout;
  }

  // Each command gets exactly one reply, sent only after its run overload has returned.
  void execute(ActorCommand<T>&& command) {
    DispatchResult<T> result =
        std::visit([this](auto& operation) { return run(operation); }, command.command);
    // A caller that stopped waiting has dropped its receiver; the effect stands.
    command.reply.send(std::move(result));
  }

 private:
  DispatchResult<T> run(command::Insert<T>& insert) {
    // The totals hold the delta of every neighbouring pair without a restart;
    // the pair that leaves with the oldest record is subtracted with the same
    // test that added it when its newer record arrived.
    if (buffer_.count() == buffer_length_) {
      // Read before push, while the leaving record and its successor are both still in the buffer.
      const std::uint64_t evicted_seq = buffer_.oldest_sequence();
      // With a single record there was no pair, so nothing was ever added for it and nothing is
      // subtracted.
      if (buffer_.count() >= 2) {
        const T& evicted = buffer_.at(evicted_seq);
        const T& successor = buffer_.at(evicted_seq + 1);
        // Uses the same strict test as the insert path, so each pair is subtracted only if it was
        // added. For example, evicted uptime 5000 and successor uptime 4000 (a restart) was never
        // added and is skipped here.
        if (successor.uptime_ms > evicted.uptime_ms) {
          totals_ = subtract_delta(totals_, delta_to(successor, evicted));
          KLOG_DEBUG(target, "Evicted interval subtracted from totals", {"tag", tag_},
                     {"evicted_seq", evicted_seq}, {"successor_seq", evicted_seq + 1});
        } else {
          KLOG_DEBUG(target, "Eviction skipped: successor uptime not greater than evicted",
                     {"tag", tag_}, {"evicted_seq", evicted_seq});
        }
      } else {
        KLOG_DEBUG(target, "Eviction: single record in buffer, no interval to subtract",
                   {"tag", tag_}, {"evicted_seq", evicted_seq});
      }
    }
    const std::uint64_t sequence = buffer_.push(insert.record);
    // Guards sequence - 1: with a buffer of length 1 the predecessor has just been pushed out,
    // count stays 1 and no delta applies.
    if (buffer_.count() >= 2) {
      const T& predecessor = buffer_.at(sequence - 1);
      const T& added = buffer_.at(sequence);
      if (added.uptime_ms > predecessor.uptime_ms) {
        totals_ = add_delta(totals_, delta_to(added, predecessor));
        KLOG_DEBUG(target, "Insert delta added to totals", {"tag", tag_}, {"new_seq", sequence},
                   {"pred_seq", sequence - 1});
      } else {
        KLOG_DEBUG(target, "Insert delta skipped: new uptime not greater than predecessor",
                   {"tag", tag_}, {"new_seq", sequence});
      }
    }
    if (published_) {
      // Passes the count, the next sequence (sequence + 1) and the byte size of the stored
      // records, e.g. 3 records of a 64-byte T give 192.
      published_->publish(insert.record, buffer_.count(), sequence + 1, buffer_.count() * sizeof(T),
                          buffer_.last_insert());
    }
    return reply::Inserted{sequence};
  }

  DispatchResult<T> run(command::GetNewest& query) { return ok(buffer_.get_newest_n(query.limit)); }

  DispatchResult<T> run(command::GetOldest& query) { return ok(buffer_.get_oldest_n(query.limit)); }

  DispatchResult<T> run(command::Dump&) { return ok(buffer_.dump()); }

  DispatchResult<T> run(command::BySequence& query) {
    const auto direction = direction_name(query.direction);
    KLOG_DEBUG(target, "BySequence query received", {"tag", tag_}, {"sequence", query.sequence},
               {"limit", query.limit}, {"direction", direction});
    auto records = buffer_.get_range(query.sequence, query.limit, query.direction);
    if (records.empty()) {
      KLOG_DEBUG(target, "Sequence range query: no records found", {"tag", tag_},
                 {"sequence", query.sequence}, {"limit", query.limit}, {"direction", direction});
      return sequence_not_found();
    }
    // A limit of 1 asks for that exact record; a clamped anchor is a miss.
    if (query.limit == 1 && records.front().sequence != query.sequence) {
      KLOG_DEBUG(target, "Sequence query: exact anchor not found in buffer", {"tag", tag_},
                 {"sequence", query.sequence});
      return sequence_not_found();
    }
    KLOG_DEBUG(target, "Sequence range query succeeded", {"tag", tag_},
               {"sequence", query.sequence}, {"count", records.size()});
    return ok(std::move(records));
  }

  DispatchResult<T> run(command::Status&) {
    KLOG_DEBUG(target, "Status query received", {"tag", tag_});
    return reply::Status{StatusResponse{totals_to_json(totals_), buffer_.metadata()}};
  }

  DispatchResult<T> run(command::TimeRange& query) {
    KLOG_DEBUG(target, "TimeRange query received", {"tag", tag_},
               {"from", detail::optional_text(query.from)}, {"to", detail::optional_text(query.to)},
               {"limit", query.limit}, {"direction", direction_name(query.direction)},
               {"event", detail::optional_text(query.event)});
    std::optional<std::string_view> event;
    // The view points into query.event, which outlives the get_time_range call.
    if (query.event) event = *query.event;
    auto records =
        buffer_.get_time_range(query.from, query.to, query.limit, query.direction, event);
    KLOG_DEBUG(target, "TimeRange scan complete", {"tag", tag_}, {"matches", records.size()});
    return ok(std::move(records));
  }

  DispatchResult<T> run(command::FindChanges& query) {
    KLOG_DEBUG(target, "FindChanges query received", {"tag", tag_}, {"field", query.field},
               {"min_delta", query.min_delta}, {"from", detail::optional_text(query.from)},
               {"to", detail::optional_text(query.to)}, {"limit", query.limit},
               {"direction", direction_name(query.direction)});
    auto matches = buffer_.find_changes(query.field, query.min_delta, query.from, query.to,
                                        query.limit, query.direction);
    KLOG_DEBUG(target, "FindChanges scan complete", {"tag", tag_}, {"field", query.field},
               {"matches", matches.size()});
    // Counted before matches is moved into the response.
    const std::size_t count = matches.size();
    return reply::Changes<T>{ChangesResponse<T>{std::move(matches), count, buffer_.metadata()}};
  }

  DispatchResult<T> run(command::Series& query) {
    KLOG_DEBUG(target, "Series query received", {"tag", tag_},
               {"from", detail::optional_text(query.from)}, {"to", detail::optional_text(query.to)},
               {"points", query.points});
    auto series = make_series(buffer_, query.from, query.to, query.points);
    KLOG_DEBUG(target, "Series scan complete", {"tag", tag_}, {"buckets", series.buckets.size()});
    return reply::Series<T>{SeriesResponse<T>{std::move(series), buffer_.metadata()}};
  }

  DispatchResult<T> run(command::Overview& query) {
    // make_overview reads the record at next_sequence() - 1, so it is called only when the buffer
    // holds records; an empty buffer answers with a default Overview.
    if (buffer_.empty()) return reply::Overview<T>{};
    return reply::Overview<T>{OverviewResponse<T>{make_overview(buffer_, query.window_ns),
                                                  buffer_.last_insert(), buffer_.metadata()}};
  }

  // The count is taken before the vector is moved into the response.
  DispatchResult<T> ok(std::vector<Record<T>> records) {
    const std::size_t count = records.size();
    return reply::Ok<T>{ActorResponse<T>{std::move(records), count, buffer_.metadata()}};
  }

  DispatchResult<T> sequence_not_found() {
    return reply::SequenceNotFound<T>{ActorResponse<T>{{}, 0, buffer_.metadata()}};
  }

  std::string tag_;
  std::size_t buffer_length_;
  RingBuffer<T> buffer_;
  Totals totals_{};
  std::shared_ptr<PublishedTag<T>> published_;  // may be null
};

// What the check timer's completion reaches, which may come after the task
// has ended.
struct IdleCheck {
  // Shared with the timer's completion handler, which keeps the bell and flag alive even if the
  // handler runs after serve has returned.
  std::shared_ptr<platform::Doorbell> bell = platform::Doorbell::make();
  bool due = false;  // the timer has fired; touched on the task's strand only
};

template <StatsRecord T>
asio::awaitable<void> serve(TagActor<T>& actor, std::uint64_t idle_timeout_secs,
                            platform::Receiver<ActorCommand<T>>& commands,
                            platform::Sender<IdleNotification>& idle) {
  const auto interval = idle_check_interval(idle_timeout_secs);
  const auto timeout = idle_duration(idle_timeout_secs);
  // One wait serves the commands and the idle check: the channel and the
  // check timer ring the same bell. The timer is not re-armed for every
  // command: when it fires before a whole interval has passed since the last
  // command it is set again for the rest, so the check still runs only after
  // a whole interval without any command.
  auto check = std::make_shared<IdleCheck>();
  // From here on, a new command and a timer firing both wake the single wait in the loop.
  commands.set_bell(check->bell);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Setting a new expiry cancels any pending wait; that cancelled handler gets an error code and
  // returns without marking the check due.
  const auto arm = [&timer, &check](Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([check](boost::system::error_code ec) {
      // Cancellation, or the timer's destruction when serve ends, also lands here and touches
      // nothing.
      if (ec) return;
      check->due = true;
      check->bell->ring();
    });
  };
  // The quiet interval is first measured from the task's start, since no command has run yet.
  auto last_command = Clock::now();
  if (interval) arm(last_command + *interval);
  for (;;) {
    // Queued commands go first.
    if (auto command = commands.try_receive()) {
      actor.execute(std::move(*command));
      // The quiet interval starts once the command is done.
      if (interval) last_command = Clock::now();
      continue;
    }
    // Checked only after try_receive finds nothing, so every queued command is executed before the
    // task returns.
    if (commands.finished()) {
      KLOG_DEBUG(target, "Actor shutting down: channel closed", {"tag", actor.tag()});
      co_return;
    }
    if (!check->due) {
      // take consumes a ring that arrived since the last wait, so a command or timer firing in
      // between is not missed; only without one does the task suspend.
      if (!check->bell->take()) co_await check->bell->wait();
      continue;
    }
    // due is only ever set by a timer that arm started, and arm runs only when interval is set, so
    // *interval below is valid.
    check->due = false;
    const auto now = Clock::now();
    // Example with a 5 s interval: armed for t0+5, a command finishes at t0+3, the timer fires at
    // t0+5 and finds 2 s of quiet, so it is re-armed for t0+8.
    if (now - last_command < *interval) {
      arm(last_command + *interval);
      continue;
    }
    // The check runs after a quiet interval, but the verdict uses the full timeout from the last
    // insert. With a 10 s timeout the check period is 5 s.
    if (actor.idle_for(timeout, now)) {
      KLOG_DEBUG(target, "Actor idle timeout expired, notifying dispatcher", {"tag", actor.tag()},
                 {"idle_at", detail::instant_text(now)});
      // Waits while the channel is full; false once the dispatcher has ended,
      // and then the notification is simply dropped. (Built as a named value:
      // g++ 12 mishandles a braced temporary inside co_await.)
      IdleNotification note{actor.tag(), now};
      co_await idle.send(std::move(note));
    }
    // Re-armed after every check, idle or not, so the notification repeats each interval for as
    // long as the actor stays idle.
    arm(Clock::now() + *interval);
  }
}

}  // namespace

template <StatsRecord T>
asio::awaitable<void> actor_task(std::string tag, std::size_t buffer_length,
                                 std::uint64_t idle_timeout_secs,
                                 platform::Receiver<ActorCommand<T>> commands,
                                 platform::Sender<IdleNotification> idle,
                                 std::shared_ptr<PublishedTag<T>> published) {
  KLOG_INFO(target, "Actor task started", {"tag", tag}, {"buffer_length", buffer_length},
            {"idle_timeout", detail::duration_text(idle_timeout_secs)});
  // Kept optional so that a failed construction still reaches the exit log below.
  std::optional<TagActor<T>> actor;
  try {
    actor.emplace(tag, buffer_length, std::move(published));
  } catch (const std::exception& e) {
    // Only an impossible size gets here. Ending closes the channel: queued
    // callers see the storage gone, the dispatcher removes the tag.
    KLOG_ERROR(target, "Actor buffer allocation failed", {"tag", tag},
               {"buffer_length", buffer_length}, {"error", e.what()});
  }
  // Without an actor the task returns at once, dropping the command receiver it owns.
  if (actor) co_await serve(*actor, idle_timeout_secs, commands, idle);
  KLOG_INFO(target, "Actor task exited", {"tag", tag});
}

// The task is detached; the caller's only handles on it are the channels it passed in and
// `published`.
template <StatsRecord T>
void spawn_actor(const asio::any_io_executor& executor, std::string tag, std::size_t buffer_length,
                 std::uint64_t idle_timeout_secs, platform::Receiver<ActorCommand<T>> commands,
                 platform::Sender<IdleNotification> idle,
                 std::shared_ptr<PublishedTag<T>> published) {
  // Detached: the actor ends when its command channel closes.
  platform::spawn(
      executor, actor_task<T>(std::move(tag), buffer_length, idle_timeout_secs, std::move(commands),
                              std::move(idle), std::move(published)));
}

// These explicit instantiations supply the definitions that the header's extern declarations
// promise to other translation units, for the two record types only.
template asio::awaitable<void> actor_task<ClientStats>(
    std::string, std::size_t, std::uint64_t, platform::Receiver<ActorCommand<ClientStats>>,
    platform::Sender<IdleNotification>, std::shared_ptr<PublishedTag<ClientStats>>);
template asio::awaitable<void> actor_task<ServerStats>(
    std::string, std::size_t, std::uint64_t, platform::Receiver<ActorCommand<ServerStats>>,
    platform::Sender<IdleNotification>, std::shared_ptr<PublishedTag<ServerStats>>);
template void spawn_actor<ClientStats>(const asio::any_io_executor&, std::string, std::size_t,
                                       std::uint64_t, platform::Receiver<ActorCommand<ClientStats>>,
                                       platform::Sender<IdleNotification>,
                                       std::shared_ptr<PublishedTag<ClientStats>>);
template void spawn_actor<ServerStats>(const asio::any_io_executor&, std::string, std::size_t,
                                       std::uint64_t, platform::Receiver<ActorCommand<ServerStats>>,
                                       platform::Sender<IdleNotification>,
                                       std::shared_ptr<PublishedTag<ServerStats>>);

}  // namespace kestrune::storage
