#include "storage/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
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
using Result = DispatchResult<ClientStats>;
using Strings = std::vector<std::string>;

command::Insert<ClientStats> insert(std::uint64_t uptime_ms = 1) {
  return {client(uptime_ms)};
}

template <class Alternative>
bool is(const Result& result) {
  return std::holds_alternative<Alternative>(result);
}

// A dispatcher task run by hand. With `held_actors` its actors run on a
// second loop that the test settles separately, so an actor can be kept from
// taking its commands without any timing.
class DispatcherTest : public ::testing::Test {
 protected:
  Harness<ClientStats>& start(DispatcherSettings settings, bool held_actors = false) {
    harness_.emplace(loop, held_actors ? actors.executor() : loop.executor(), settings);
    return *harness_;
  }

  // Ends the task and checks that it and every actor are gone.
  void TearDown() override {
    if (!harness_) return;
    harness_->close();
    for (int i = 0; i < 2; ++i) {
      loop.settle();
      actors.settle();
    }
    EXPECT_TRUE(harness_->join().is_finished());
    EXPECT_TRUE(loop.context().stopped()) << "a task of the dispatcher's loop is still waiting";
    EXPECT_TRUE(actors.context().stopped()) << "an actor is still waiting";
  }

  LogCapture logs;
  Loop loop;
  Loop actors;
  std::optional<Harness<ClientStats>> harness_;
};

TEST_F(DispatcherTest, TagLimitCountsLiveActorsAndAnEvictedTagStartsAgainAtZero) {
  auto& d = start({.max_tags = 2, .buffer_length = 8, .actor_channel_size = 4});
  EXPECT_EQ(inserted(d.ask("a", insert())), 0u);
  EXPECT_EQ(inserted(d.ask("a", insert())), 1u);
  EXPECT_EQ(inserted(d.ask("b", insert())), 0u);

  EXPECT_TRUE(is<reply::CapacityExceeded>(d.ask("c", insert())));
  const auto rejected = logs.events("Rejecting insert: at capacity (2)");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(text_field(rejected[0], "tag"), "c");
  EXPECT_EQ(inserted(d.ask("a", insert())), 2u);
  EXPECT_EQ(inserted(d.ask("b", insert())), 1u);

  d.notify_idle("a", Clock::now());
  loop.settle();
  EXPECT_EQ(inserted(d.ask("c", insert())), 0u);
  EXPECT_EQ(sorted_tags(d.ask("", command::ListTags{})), (Strings{"b", "c"}));
  EXPECT_TRUE(is<reply::CapacityExceeded>(d.ask("a", insert())));

  // Eviction dropped a's records and numbering with its actor.
  d.notify_idle("c", Clock::now());
  loop.settle();
  EXPECT_EQ(inserted(d.ask("a", insert())), 0u);
  EXPECT_EQ(ok_sequences(d.ask("a", command::GetNewest{10})), (std::vector<std::uint64_t>{0}));

  const auto spawned = logs.events("Spawned new actor");
  ASSERT_EQ(spawned.size(), 4u);
  EXPECT_EQ(text_field(spawned[1], "tag"), "b");
  EXPECT_EQ(number_field(spawned[1], "count"), 2);
}

TEST_F(DispatcherTest, EvictionHandshakeKeepsAnActorThatWasGivenWork) {
  auto& d = start({.max_tags = 4, .buffer_length = 8, .actor_channel_size = 4});
  ASSERT_EQ(inserted(d.ask("a", insert())), 0u);

  // The notification and a query arrive together. The query is served first,
  // so the notification is older than the last forwarded command: skipped.
  d.notify_idle("a", Clock::now() - 1ns);
  auto query = d.submit("a", command::GetNewest{1});
  loop.settle();
  auto answer = query.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ok_sequences(*answer), (std::vector<std::uint64_t>{0}));
  const auto skipped = logs.events("Skipping idle eviction: command sent after idle notification");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(text_field(skipped[0], "tag"), "a");
  EXPECT_TRUE(skipped[0].contains("idle_at") && skipped[0].contains("last_sent"));
  EXPECT_EQ(sorted_tags(d.ask("", command::ListTags{})), Strings{"a"});

  // With no command in between, the next notification evicts.
  const auto idle_at = Clock::now();
  d.notify_idle("a", idle_at);
  loop.settle();
  const auto evicted = logs.events("Evicted idle actor");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(text_field(evicted[0], "tag"), "a");
  EXPECT_EQ(number_field(evicted[0], "count"), 0);
  EXPECT_TRUE(is<reply::NotFound>(d.ask("a", command::Status{})));
  EXPECT_EQ(logs.events("Actor task exited").size(), 1u);

  // A late notification for the evicted tag is logged and changes nothing.
  d.notify_idle("a", Clock::now());
  loop.settle();
  ASSERT_EQ(logs.events("Idle notification for unknown tag (already removed)").size(), 1u);
  EXPECT_TRUE(sorted_tags(d.ask("", command::ListTags{})).empty());

  // A stale notification of the old actor does not evict the new one.
  EXPECT_EQ(inserted(d.ask("a", insert())), 0u);
  d.notify_idle("a", idle_at);
  loop.settle();
  EXPECT_EQ(logs.events("Skipping idle eviction: command sent after idle notification").size(), 2u);
  EXPECT_EQ(sorted_tags(d.ask("", command::ListTags{})), Strings{"a"});
}

TEST_F(DispatcherTest, FullActorChannelAnswersBusyAtOnceAndLeavesNoTrace) {
  auto& d = start({.max_tags = 4, .buffer_length = 8, .actor_channel_size = 1},
                  /*held_actors=*/true);
  // The actor does not run yet: its first insert fills its channel.
  auto first = d.submit("a", insert());
  loop.settle();
  ASSERT_FALSE(first.try_receive().has_value());

  EXPECT_TRUE(is<reply::Busy>(d.ask("a", command::Status{})));
  EXPECT_TRUE(is<reply::Busy>(d.ask("a", insert())));
  EXPECT_EQ(logs.events("Actor channel full during status query").size(), 1u);
  EXPECT_EQ(logs.events("Actor channel full during insert").size(), 1u);
  // The dispatcher itself is not held up by a stuck actor.
  auto other = d.submit("b", insert());
  EXPECT_EQ(sorted_tags(d.ask("", command::ListTags{})), (Strings{"a", "b"}));

  actors.settle();
  auto answer = first.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(inserted(*answer), 0u);
  answer = other.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(inserted(*answer), 0u);

  // With room again commands are forwarded; the refused insert was not stored.
  auto newest = d.submit("a", command::GetNewest{10});
  loop.settle();
  actors.settle();
  answer = newest.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ok_sequences(*answer), (std::vector<std::uint64_t>{0}));
}

TEST_F(DispatcherTest, QueuedRequestsAreServedBeforeTheTaskEndsAndActorsDrainTheirQueues) {
  auto& d = start({.max_tags = 4, .buffer_length = 8, .actor_channel_size = 8},
                  /*held_actors=*/true);
  std::vector<ReplyReceiver<ClientStats>> replies;
  replies.push_back(d.submit("a", insert()));
  replies.push_back(d.submit("a", insert()));
  replies.push_back(d.submit("a", command::GetNewest{10}));
  replies.push_back(d.submit("b", insert()));
  replies.push_back(d.submit("", command::ListTags{}));
  d.close();

  loop.settle();
  EXPECT_TRUE(d.join().is_finished());
  EXPECT_EQ(logs.events("Dispatcher request channel closed, shutting down").size(), 1u);
  auto tags = replies[4].try_receive();
  ASSERT_TRUE(tags);
  EXPECT_EQ(sorted_tags(*tags), (Strings{"a", "b"}));

  // The actors' channels closed with the dispatcher; they still answer what
  // they hold, then end.
  actors.settle();
  std::vector<Result> answers;
  for (int i = 0; i < 4; ++i) {
    auto answer = replies[i].try_receive();
    ASSERT_TRUE(answer) << "request " << i;
    answers.push_back(std::move(*answer));
  }
  EXPECT_EQ(inserted(answers[0]), 0u);
  EXPECT_EQ(inserted(answers[1]), 1u);
  EXPECT_EQ(ok_sequences(answers[2]), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(inserted(answers[3]), 0u);
  EXPECT_EQ(logs.events("Actor shutting down: channel closed").size(), 2u);
  EXPECT_EQ(logs.events("Actor task exited").size(), 2u);
}

TEST_F(DispatcherTest, QueriesForATagWithoutActorAnswerNotFoundAndCreateNone) {
  auto& d = start({.max_tags = 4, .buffer_length = 8, .actor_channel_size = 4});
  EXPECT_TRUE(sorted_tags(d.ask("", command::ListTags{})).empty());
  EXPECT_EQ(number_field(logs.events("Listing active tags").at(0), "count"), 0);

  struct Case {
    const char* name;
    DispatcherCommand<ClientStats> command;
    const char* line;  // the tag-not-found line, if the command has one
  };
  const Case cases[] = {
      {"newest", command::GetNewest{1}, nullptr},
      {"oldest", command::GetOldest{1}, nullptr},
      {"dump", command::Dump{}, nullptr},
      {"sequence", command::BySequence{7, 1, QueryDirection::Forward},
       "Sequence query: tag not found"},
      {"status", command::Status{}, "Status query: tag not found"},
      {"time range", command::TimeRange{{}, {}, 5, QueryDirection::Backward, "stats"},
       "Time range query: tag not found"},
      {"changes", command::FindChanges{"lost", 1, {}, {}, 5, QueryDirection::Forward},
       "Changes query: tag not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is<reply::NotFound>(d.ask("ghost", c.command)));
    if (c.line == nullptr) continue;
    const auto events = logs.events(c.line);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_field(events[0], "tag"), "ghost");
  }
  EXPECT_EQ(number_field(logs.events("Sequence query: tag not found").at(0), "sequence"), 7);
  // ListTags ignores its tag text.
  EXPECT_TRUE(sorted_tags(d.ask("ghost", command::ListTags{})).empty());
}

// True when a reply arrived, false when its sender was dropped unanswered.
boost::asio::awaitable<bool> answered(ReplyReceiver<ClientStats>* reply) {
  co_return (co_await reply->receive()).has_value();
}

TEST_F(DispatcherTest, AnActorThatEndedOnItsOwnIsRemovedOnTheNextDelivery) {
  // A buffer no machine can hold: the actor ends as it starts, once its loop
  // runs, dropping the insert already queued for it.
  auto& d = start({.max_tags = 1,
                   .buffer_length = std::numeric_limits<std::size_t>::max(),
                   .actor_channel_size = 4},
                  /*held_actors=*/true);
  auto first = d.submit("a", insert());
  loop.settle();
  actors.settle();
  auto first_answered = loop.start(answered(&first));
  EXPECT_FALSE(loop.value(first_answered)) << "the queued insert went down with its actor";
  EXPECT_EQ(logs.events("Actor buffer allocation failed").size(), 1u);

  EXPECT_TRUE(is<reply::NotFound>(d.ask("a", command::Status{})));
  const auto removed = logs.events("Actor channel closed during status query, removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(text_field(removed[0], "tag"), "a");
  EXPECT_TRUE(sorted_tags(d.ask("", command::ListTags{})).empty());
  // Its place under the tag limit is free again.
  auto second = d.submit("b", insert());
  loop.settle();
  actors.settle();
  EXPECT_EQ(logs.events("Spawned new actor").size(), 2u);
}

TEST_F(DispatcherTest, AReplyNobodyWaitsForIsDroppedAndTheInsertStands) {
  auto& d = start({.max_tags = 4, .buffer_length = 8, .actor_channel_size = 4});
  d.submit("a", insert());  // the caller gives up at once
  loop.settle();
  EXPECT_EQ(ok_sequences(d.ask("a", command::Dump{})), (std::vector<std::uint64_t>{0}));
}

// --- The handle

using SendResult = std::optional<Result>;

// The way the service asks: commands that own strings, built inside the
// co_await expression itself (a pattern g++ 12 gets wrong for aggregates).
boost::asio::awaitable<std::pair<Result, Result>> ask_inline(const ClientDispatcher* d) {
  auto changes =
      co_await d->send("a", command::FindChanges{"lost", 1, {}, {}, 10, QueryDirection::Forward});
  auto window =
      co_await d->send("a", command::TimeRange{{}, {}, 10, QueryDirection::Forward, "stats"});
  co_return std::make_pair(std::move(changes).value(), std::move(window).value());
}

TEST(DispatcherHandle, SendReachesTheTaskWhichEndsWithTheHandle) {
  LogCapture logs;
  Loop loop;
  auto d = std::make_unique<ClientDispatcher>(
      ClientDispatcher::spawn(loop.executor(), 2, 8, 0, /*request_channel_size=*/4, 4));
  auto join = d->take_handle();
  ASSERT_TRUE(join.has_value());
  EXPECT_FALSE(d->take_handle().has_value()) << "handed out once";

  auto first = loop.start(d->send("a", insert()));
  EXPECT_EQ(inserted(loop.value(first).value()), 0u);
  auto tags = loop.start(d->send("whatever", command::ListTags{}));
  EXPECT_EQ(sorted_tags(loop.value(tags).value()), Strings{"a"});
  auto inline_commands = loop.start(ask_inline(d.get()));
  const auto [changes, window] = loop.value(inline_commands);
  EXPECT_TRUE(is<reply::Changes<ClientStats>>(changes)) << describe(changes);
  EXPECT_EQ(ok_sequences(window), (std::vector<std::uint64_t>{0}));
  const auto started = logs.events("Dispatcher task started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(number_field(started[0], "max_tags"), 2);
  EXPECT_EQ(text_field(started[0], "idle_timeout"), "0s");

  d.reset();
  loop.settle();
  EXPECT_TRUE(loop.result(*join).completed());
  EXPECT_TRUE(loop.context().stopped()) << "the actor outlived its dispatcher";
}

TEST(DispatcherHandle, FullRequestChannelAnswersBusyWithoutWaiting) {
  LogCapture logs;
  Loop loop;
  Loop callers;
  auto d = std::make_unique<ClientDispatcher>(
      ClientDispatcher::spawn(loop.executor(), 2, 8, 0, /*request_channel_size=*/1, 4));
  auto join = *d->take_handle();

  // The dispatcher's loop is not run: the first request fills its channel.
  auto first = callers.start(d->send("a", insert()));
  auto second = callers.start(d->send("a", insert()));
  EXPECT_FALSE(first.is_finished());
  EXPECT_TRUE(is<reply::Busy>(callers.value(second).value()));

  loop.settle();
  callers.settle();
  EXPECT_EQ(inserted(callers.value(first).value()), 0u);
  d.reset();
  loop.settle();
  EXPECT_TRUE(loop.result(join).completed());
}

TEST(DispatcherHandle, SendReportsTheDispatcherGone) {
  LogCapture logs;
  Loop loop;
  Loop callers;
  auto d = ClientDispatcher::spawn(loop.executor(), 2, 8, 0, 4, 4);
  auto join = *d.take_handle();

  // A request still queued when the task ends is dropped unanswered…
  auto queued = callers.start(d.send("a", insert()));
  join.abort();
  loop.settle();
  callers.settle();
  EXPECT_EQ(callers.value(queued), SendResult{});
  EXPECT_TRUE(loop.result(join).aborted());
  // …and a closed channel takes nothing more.
  auto late = callers.start(d.send("a", insert()));
  EXPECT_EQ(callers.value(late), SendResult{});
}

boost::asio::awaitable<std::vector<std::uint64_t>> insert_many(const ClientDispatcher* d,
                                                               std::string tag, int count) {
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < count; ++i) {
    auto result = co_await d->send(tag, insert(static_cast<std::uint64_t>(i) + 1));
    if (!result || !inserted(*result)) throw std::runtime_error("insert refused");
    sequences.push_back(*inserted(*result));
  }
  co_return sequences;
}

// Eight senders on four tags, on a real thread pool: every sequence of every
// tag is handed out exactly once.
boost::asio::awaitable<std::map<std::string, std::vector<std::uint64_t>>> run_senders(
    const ClientDispatcher* d, int senders, int per_sender) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::pair<std::string, platform::JoinHandle<std::vector<std::uint64_t>>>> tasks;
  for (int i = 0; i < senders; ++i) {
    std::string tag = "t" + std::to_string(i % 4);
    tasks.emplace_back(tag, platform::spawn(executor, insert_many(d, tag, per_sender)));
  }
  std::map<std::string, std::vector<std::uint64_t>> by_tag;
  for (auto& [tag, task] : tasks) {
    auto result = co_await task.join();
    if (!result.completed()) throw std::runtime_error("sender failed");
    auto& all = by_tag[tag];
    all.insert(all.end(), result.value->begin(), result.value->end());
  }
  co_return by_tag;
}

TEST(DispatcherHandle, ConcurrentSendersOnAThreadPoolGetEachSequenceOnce) {
  LogCapture logs;
  platform::Runtime runtime(2);
  auto d = std::make_unique<ClientDispatcher>(
      ClientDispatcher::spawn(runtime.executor(), 4, 64, 0, 8192, 256));
  auto join = *d->take_handle();

  auto by_tag = runtime.block_on(run_senders(d.get(), 8, 200));
  ASSERT_EQ(by_tag.size(), 4u);
  std::vector<std::uint64_t> expected(400);
  std::iota(expected.begin(), expected.end(), 0u);
  for (auto& [tag, sequences] : by_tag) {
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, expected) << tag;
  }
  d.reset();
  EXPECT_TRUE(runtime.block_on(join.join()).completed());
}

}  // namespace
}  // namespace kestrune::storage
