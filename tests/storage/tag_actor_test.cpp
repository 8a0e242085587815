/*
 * Tests the per-tag actor: the idle-check interval rule, the running totals it keeps over its ring
 * buffer, how dispatcher commands reach buffer queries and the metadata in their replies, and its
 * idle notifications in real time. Most tests go through OneTag, which owns a hand-run Loop and a
 * Harness whose dispatcher allows one tag, so each ask() submits a request and settles the loop
 * until the reply is there. Captured log events are checked alongside the replies. The idle test
 * instead runs actor_task directly on an io_context with a one-second timeout, driven by the
 * watch_idle coroutine.
 */
#include "storage/tag_actor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/test_loop.hpp"
#include "storage/storage_test_support.hpp"

namespace kestrune::storage {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using platform::testing::Loop;
using Sequences = std::vector<std::uint64_t>;

constexpr auto Forward = QueryDirection::Forward;
constexpr auto Backward = QueryDirection::Backward;

// Worked cases: 1 s gives 500 ms and 59 s gives 29.5 s (half the timeout); from 60 s up, including
// the largest uint64, the interval is capped at 30 s; 0 disables the check.
TEST(TagActor, IdleCheckIntervalIsHalfTheTimeoutBelowAMinuteElseThirtySeconds) {
  const struct {
    std::uint64_t idle_timeout_secs;
    std::optional<std::chrono::milliseconds> interval;
  } cases[] = {
      {0, std::nullopt},  // never idle
      {1, 500ms},        {4, 2s},      {59, 29500ms},
      {60, 30s},         {86400, 30s}, {std::numeric_limits<std::uint64_t>::max(), 30s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_check_interval(c.idle_timeout_secs), c.interval) << c.idle_timeout_secs;
  }
}

// One tag served through a hand-run dispatcher, as the service reaches it.
template <class T>
class OneTag {
 public:
  // The harness constructor settles the loop, so the dispatcher task is already running and
  // waiting when the fixture is built.
  explicit OneTag(std::size_t buffer_length)
      : harness_(loop_, loop_.executor(),
                 {.max_tags = 1, .buffer_length = buffer_length, .actor_channel_size = 4}) {}
  // Dropping both senders lets the dispatcher end, and with it the actor it spawned on the same
  // loop; a stopped context after settling shows that no task was left behind.
  ~OneTag() {
    harness_.close();
    loop_.settle();
    EXPECT_TRUE(loop_.context().stopped());
  }

  DispatchResult<T> ask(DispatcherCommand<T> command) {
    return harness_.ask("tag", std::move(command));
  }

  // Sequences start at 0, so the tests can compare each insert's result with its index; any reply
  // other than Inserted is recorded as a failure and returns 0.
  std::uint64_t insert(const T& record) {
    const auto sequence = inserted(ask(command::Insert<T>{record}));
    EXPECT_TRUE(sequence.has_value());
    return sequence.value_or(0);
  }

  // Returns an empty object after recording a failure if the reply is not a Status, so the
  // comparison that follows fails too.
  boost::json::object totals() {
    auto result = ask(command::Status{});
    const auto* status = std::get_if<reply::Status>(&result);
    if (status == nullptr) {
      ADD_FAILURE() << "expected Status, got " << describe(result);
      return {};
    }
    return status->response.totals;
  }

 private:
  // Declared before harness_ so it is built first and destroyed last, because the harness holds a
  // reference to it.
  Loop loop_;
  Harness<T> harness_;
};

// Worked case, restart inside the window: the buffer keeps (50,5), (150,15), (250,40); both pairs
// have rising uptime, so the total is 10 + 25 = 35. With equal uptime only the 100→200 pair counts
// (35 − 30 = 5). A falling counter adds 0, not a wrapped value, so 10→4→6 gives 2.
TEST(TagActor, TotalsCoverStoredIntervalsWithoutRestarts) {
  LogCapture logs;
  struct Record {
    std::uint64_t uptime_ms;
    std::uint64_t sent;
  };
  const struct {
    const char* name;
    std::size_t buffer_length;
    std::vector<Record> records;
    std::uint64_t sent;
  } cases[] = {
      {"one record", 4, {{100, 10}}, 0},
      {"rising uptime, evictions", 3, {{100, 10}, {200, 20}, {300, 30}, {400, 40}, {500, 50}}, 20},
      {"restart inside the window", 3, {{100, 10}, {200, 20}, {50, 5}, {150, 15}, {250, 40}}, 35},
      {"restart leaving the window", 3, {{100, 10}, {50, 5}, {150, 15}, {250, 40}}, 35},
      {"equal uptime is a restart", 4, {{100, 10}, {100, 30}, {200, 35}}, 5},
      {"counter going down saturates", 4, {{100, 10}, {200, 4}, {300, 6}}, 2},
      {"single slot", 1, {{100, 10}, {200, 20}, {300, 30}}, 0},
  };
  // Each case builds a fresh OneTag, while the one LogCapture gathers the events of every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneTag<ClientStats> tag(c.buffer_length);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(tag.insert(client(c.records[i].uptime_ms, c.records[i].sent)), i);
    }
    ClientStatsTotals expected;
    expected.sent = c.sent;
    EXPECT_EQ(tag.totals(), totals_to_json(expected));
  }
  // The single slot: every insert after the first evicts a lone record.
  const auto lone = logs.events("Eviction: single record in buffer, no interval to subtract");
  // Only the single-slot case evicts a record that has no stored neighbour: its second and third
  // inserts evict sequences 0 and 1, so exactly two such events appear.
  ASSERT_EQ(lone.size(), 2u);
  EXPECT_EQ(number_field(lone[1], "evicted_seq"), 1);
}

// Against the definition, after every insert: the sum of delta_to over every
// stored neighbouring pair whose newer record has the greater uptime.
TEST(TagActor, TotalsStayEqualToTheirDefinitionThroughRestartsAndEvictions) {
  LogCapture logs;
  OneTag<ServerStats> tag(5);
  // A fixed seed makes every run insert the same 300 records, so a failure can be reproduced.
  std::mt19937_64 rng(20240101);
  ServerStats record;
  for (std::uint64_t i = 0; i < 300; ++i) {
    // Roll 0 (about one in ten) starts the record over; roll 1 keeps the uptime, which the totals
    // treat like a restart. Any other roll raises the uptime by 1 to 1000 ms.
    const auto roll = rng() % 10;
    if (roll == 0) {  // a restart: uptime and counters start over
      record = ServerStats{};
      record.uptime_ms = rng() % 100;
    } else if (roll != 1) {  // roll 1 repeats the uptime
      record.uptime_ms += 1 + rng() % 1000;
    }
    record.packets_received += rng() % 50;
    record.packets_sent += rng() % 50;
    record.invalid_key += rng() % 2;
    // An occasional decrement of decode_error exercises the saturation of a falling counter.
    if (rng() % 20 == 0 && record.decode_error > 0) --record.decode_error;
    record.decode_error += rng() % 3;
    ASSERT_EQ(tag.insert(record), i);

    // The definition is recomputed from the Dump reply, which lists every stored record, so
    // evictions are reflected in the expected value.
    const auto dump = tag.ask(command::Dump{});
    const auto& stored = std::get<reply::Ok<ServerStats>>(dump).response.records;
    ServerStatsTotals expected;
    for (std::size_t k = 1; k < stored.size(); ++k) {
      if (stored[k].data.uptime_ms > stored[k - 1].data.uptime_ms) {
        expected = add_delta(expected, delta_to(stored[k].data, stored[k - 1].data));
      }
    }
    ASSERT_EQ(tag.totals(), totals_to_json(expected)) << "after insert " << i;
  }
}

// Buffer of 3 after five inserts: sequences 2, 3, 4 with timestamps 20, 30,
// 40 and `lost` 5, 9, 9.
TEST(TagActor, CommandsReachTheirBufferOperationAndAnswerWithTheMetadataAfterIt) {
  LogCapture logs;
  OneTag<ClientStats> tag(3);
  // The lost values change only at sequence 1 (0→5) and sequence 3 (5→9); after the evictions only
  // the 3rd change is still inside the buffer.
  const std::uint64_t lost[] = {0, 5, 5, 9, 9};
  for (std::uint64_t i = 0; i < 5; ++i) {
    tag.insert(client(100 * (i + 1), 0, static_cast<std::int64_t>(10 * i), lost[i]));
  }
  // Every reply, whether hit, miss or change list, must carry this same metadata, which describes
  // the buffer after the five inserts.
  const BufferMetadata metadata{3, 2, 4, 3, 20, 40};

  // Selects which reply variant a case expects and how its sequences are pulled out of it.
  enum Kind { Ok, SequenceNotFound, Changes };
  const struct {
    const char* name;
    DispatcherCommand<ClientStats> command;
    Kind kind;
    Sequences sequences;
  } cases[] = {
      {"newest", command::GetNewest{2}, Ok, {3, 4}},
      {"oldest", command::GetOldest{2}, Ok, {2, 3}},
      {"dump", command::Dump{}, Ok, {2, 3, 4}},
      {"evicted exact anchor", command::BySequence{0, 1, Forward}, SequenceNotFound, {}},
      {"evicted anchor, wider limit", command::BySequence{0, 5, Forward}, Ok, {2, 3, 4}},
      {"stored exact anchor", command::BySequence{3, 1, Backward}, Ok, {3}},
      {"anchor past the newest", command::BySequence{9, 1, Forward}, SequenceNotFound, {}},
      {"anchor past the newest, wider limit", command::BySequence{9, 2, Backward}, Ok, {3, 4}},
      {"time window", command::TimeRange{20, 30, 10, Forward, std::nullopt}, Ok, {2, 3}},
      {"time window, newest first", command::TimeRange{{}, {}, 1, Backward, std::nullopt}, Ok, {4}},
      {"no final events", command::TimeRange{{}, {}, 10, Forward, "final"}, Ok, {}},
      {"changes", command::FindChanges{"lost", 1, {}, {}, 10, Forward}, Changes, {3}},
      {"changes of a gauge",
       command::FindChanges{"rtt_avg_ns", 1, {}, {}, 10, Forward},
       Changes,
       {}},
  };
  // Metadata is taken from whichever variant arrived, so the final check applies to misses as much
  // as to hits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tag.ask(c.command);
    Sequences sequences;
    BufferMetadata got;
    switch (c.kind) {
      case Ok: {
        const auto* ok = std::get_if<reply::Ok<ClientStats>>(&result);
        ASSERT_NE(ok, nullptr) << describe(result);
        sequences = ok_sequences(result);
        got = ok->response.metadata;
        break;
      }
      case SequenceNotFound: {
        const auto* miss = std::get_if<reply::SequenceNotFound<ClientStats>>(&result);
        ASSERT_NE(miss, nullptr) << describe(result);
        EXPECT_EQ(miss->response.count, 0u);
        EXPECT_TRUE(miss->response.records.empty());
        got = miss->response.metadata;
        break;
      }
      case Changes: {
        const auto* changes = std::get_if<reply::Changes<ClientStats>>(&result);
        ASSERT_NE(changes, nullptr) << describe(result);
        EXPECT_EQ(changes->response.count, changes->response.matches.size());
        for (const auto& m : changes->response.matches) sequences.push_back(m.record.sequence);
        if (!changes->response.matches.empty()) {
          // Sequence 3 is stored next to sequence 2, so its delta is 9 − 5 = 4.
          EXPECT_EQ(changes->response.matches[0].delta, 4u);
        }
        got = changes->response.metadata;
        break;
      }
    }
    EXPECT_EQ(sequences, c.sequences);
    EXPECT_EQ(got, metadata);
  }
  // Option-typed fields are logged as text: a set bound appears as Some(20), an absent filter as
  // None, and the "final" filter of the last time query as Some("final").
  const auto received = logs.events("TimeRange query received");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(text_field(received[0], "from"), "Some(20)");
  EXPECT_EQ(text_field(received[0], "event"), "None");
  EXPECT_EQ(text_field(received[0], "direction"), "Forward");
  EXPECT_EQ(text_field(received.back(), "event"), "Some(\"final\")");
}

// Time is the subject here: an actor with a one-second idle timeout, driven
// directly on a real-time loop. The margins above the nominal figures are wide.
boost::asio::awaitable<DispatchResult<ClientStats>> call(
    platform::Sender<ActorCommand<ClientStats>>& commands, ActorOperation<ClientStats> operation) {
  // A full channel or a dropped reply throws instead of waiting, so watch_idle ends with an error
  // rather than hanging the test.
  auto [reply_sender, reply_receiver] = platform::make_oneshot<DispatchResult<ClientStats>>();
  if (commands.try_send(ActorCommand<ClientStats>{std::move(operation), std::move(reply_sender)}) !=
      platform::TrySendResult::Ok) {
    throw std::runtime_error("actor channel refused a command");
  }
  auto result = co_await reply_receiver.receive();
  if (!result) throw std::runtime_error("actor dropped a reply");
  co_return std::move(*result);
}

// Each time point is taken just before the command it precedes; the bounds of the test are
// measured from it.
struct IdleTimes {
  Clock::time_point before_insert;
  IdleNotification first;
  Clock::time_point before_read;
  IdleNotification second;
};

// Takes the sender by value so that, when the coroutine ends, the last sender is dropped and the
// actor's channel closes.
boost::asio::awaitable<IdleTimes> watch_idle(platform::Sender<ActorCommand<ClientStats>> commands,
                                             platform::Receiver<IdleNotification>& idle) {
  IdleTimes times;
  times.before_insert = Clock::now();
  co_await call(commands, command::Insert<ClientStats>{client(1)});
  // value() throws if the idle channel closes before a notification arrives.
  times.first = (co_await idle.receive()).value();
  // A read delays the next check by a whole interval but is no activity: the
  // actor stays idle. Sent well inside an interval, so that an undelayed check
  // (0.5 s after the first) would come visibly sooner than 0.5 s after it.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 200ms);
  co_await pause.async_wait(boost::asio::use_awaitable);
  times.before_read = Clock::now();
  co_await call(commands, command::Status{});
  times.second = (co_await idle.receive()).value();
  co_return times;  // dropping `commands` ends the actor
}

TEST(TagActor, ReportsItselfIdleAfterTheTimeoutAndAgainAtEveryCheckWhileIdle) {
  LogCapture logs;
  boost::asio::io_context context;
  // The buffer length of 4 and the idle timeout of 1 s given to actor_task are confirmed at the
  // end through the "Actor task started" event.
  auto [command_sender, command_receiver] = platform::make_channel<ActorCommand<ClientStats>>(4);
  auto [idle_sender, idle_receiver] = platform::make_channel<IdleNotification>(idle_channel_size);
  platform::spawn(
      context.get_executor(),
      actor_task<ClientStats>("a", 4, 1, std::move(command_receiver), std::move(idle_sender)));
  auto watch =
      platform::spawn(context.get_executor(), watch_idle(std::move(command_sender), idle_receiver));
  // The 20 s bound only guards against a hang; a normal run ends after a few seconds, once both
  // tasks have finished.
  context.run_for(20s);  // returns as soon as both tasks have ended
  ASSERT_TRUE(watch.is_finished());
  ASSERT_TRUE(context.stopped()) << "the actor did not end with its channel";

  // A separate loop is used only to take the finished coroutine's result from its handle.
  platform::testing::Loop joiner;
  auto result = joiner.result(watch);
  ASSERT_TRUE(result.completed());
  const auto& t = *result.value;
  EXPECT_EQ(t.first.tag, "a");
  // Nominally 1 to 1.5 s after the insert (a 0.5 s timer), then every 0.5 s.
  EXPECT_GE(t.first.idle_at - t.before_insert, 1s);
  EXPECT_LT(t.first.idle_at - t.before_insert, 6s);
  // A second notification at least 500 ms after the read shows the read pushed the next check back
  // by a whole interval, while still counting the actor as idle.
  EXPECT_GE(t.second.idle_at - t.before_read, 500ms);
  EXPECT_LT(t.second.idle_at - t.first.idle_at, 6s);
  // At least the two awaited; a loaded machine may let one more check expire
  // before the actor sees its channel close.
  EXPECT_GE(logs.events("Actor idle timeout expired, notifying dispatcher").size(), 2u);
  const auto started = logs.events("Actor task started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(text_field(started[0], "idle_timeout"), "1s");
  EXPECT_EQ(number_field(started[0], "buffer_length"), 4);
}

}  // namespace
}  // namespace kestrune::storage
