#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/channel.hpp"
#include "platform/test_loop.hpp"
#include "support/log_capture.hpp"

namespace kestrune::platform {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Loop;

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Waits for a oneshot and returns its value, or -1 when the sender is dropped.
awaitable<int> await_answer(OneShotReceiver<int> rx) {
  co_return (co_await rx.receive()).value_or(-1);
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt(2);
  EXPECT_GE(rt.thread_count(), 2u);
  EXPECT_EQ(rt.block_on([]() -> awaitable<std::string> { co_return "done"; }()), "done");
  EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
}

TEST(Runtime, DefaultsToAtLeastOneWorker) {
  Runtime rt;
  EXPECT_GE(rt.thread_count(), 1u);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
}

TEST(JoinHandle, JoinReportsHowTheTaskEnded) {
  // Each task reports on `started` once it is about to wait, so that abort()
  // lands in the wait: the emit is posted to the task's strand and runs only
  // after that activation has suspended.
  struct Case {
    const char* name;
    std::function<awaitable<int>(OneShotSender<bool> started)> task;
    bool abort;
    JoinStatus expected;
  };
  const std::vector<Case> cases = {
      {"value", [](OneShotSender<bool>) -> awaitable<int> { co_return 42; }, false,
       JoinStatus::Completed},
      {"exception",
       [](OneShotSender<bool>) -> awaitable<int> {
         co_await sleep_for(0ms);
         throw std::runtime_error("task failed");
       },
       false, JoinStatus::Failed},
      {"aborted in a timer wait",
       [](OneShotSender<bool> started) -> awaitable<int> {
         started.send(true);
         co_await sleep_for(1h);
         co_return 1;
       },
       true, JoinStatus::Aborted},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt.block_on([&]() -> awaitable<JoinResult<int>> {
      auto [started_tx, started_rx] = make_oneshot<bool>();
      auto handle = spawn(co_await boost::asio::this_coro::executor, c.task(std::move(started_tx)));
      if (c.abort) {
        EXPECT_TRUE(co_await started_rx.receive());
        handle.abort();
      }
      auto result = co_await handle.join();
      EXPECT_TRUE(handle.is_finished());
      co_return result;
    }());
    EXPECT_EQ(r.status, c.expected);
    if (c.expected == JoinStatus::Completed) {
      EXPECT_EQ(r.value, 42);
    }
    if (c.expected == JoinStatus::Failed) {
      ASSERT_TRUE(r.error);
      EXPECT_THROW(std::rethrow_exception(r.error), std::runtime_error);
    }
  }
}

TEST(JoinHandle, SecondJoinIsALogicError) {
  Loop loop;
  auto handle = loop.start([]() -> awaitable<int> { co_return 1; }());
  EXPECT_TRUE(loop.result(handle).completed());
  EXPECT_THROW(loop.result(handle), std::logic_error);
}

TEST(JoinHandle, AbortBeforeTheTaskRanSkipsItsBody) {
  Loop loop;
  bool ran = false;
  auto handle = spawn(loop.executor(), [](bool* ran) -> awaitable<void> {
    *ran = true;
    co_return;
  }(&ran));
  handle.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(handle).aborted());
  EXPECT_FALSE(ran);
}

TEST(JoinHandle, AbortAfterCompletionKeepsTheValue) {
  Loop loop;
  auto handle = loop.start([]() -> awaitable<int> { co_return 5; }());
  ASSERT_TRUE(handle.is_finished());
  handle.abort();
  loop.settle();
  EXPECT_EQ(loop.value(handle), 5);
}

TEST(JoinHandle, DroppingTheHandleDetachesTheTask) {
  Loop loop;
  auto [answer_tx, answer_rx] = make_oneshot<int>();
  auto [done_tx, done_rx] = make_channel<int>(1);
  {
    auto handle = loop.start([](OneShotReceiver<int> rx, Sender<int> done) -> awaitable<void> {
      auto v = co_await rx.receive();
      done.try_send(v.value_or(-1));
    }(std::move(answer_rx), done_tx));
  }
  answer_tx.send(9);
  loop.settle();
  EXPECT_EQ(done_rx.try_receive(), 9);
}

TEST(JoinHandle, TaskNeverRunToItsEndIsReportedAborted) {
  JoinHandle<int> handle;
  {
    Loop doomed;
    handle = spawn(doomed.executor(), []() -> awaitable<int> { co_return 1; }());
  }
  EXPECT_TRUE(handle.is_finished());
  Loop loop;
  EXPECT_TRUE(loop.result(handle).aborted());
}

TEST(JoinHandle, CancelledJoinLeavesTheTaskRunning) {
  Loop loop;
  auto [answer_tx, answer_rx] = make_oneshot<int>();
  auto worker = loop.start(await_answer(std::move(answer_rx)));
  auto joiner = loop.start([](JoinHandle<int>* worker) -> awaitable<int> {
    auto r = co_await worker->join();
    co_return *r.value;
  }(&worker));
  ASSERT_FALSE(joiner.is_finished());

  joiner.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(joiner).aborted());
  EXPECT_FALSE(worker.is_finished());

  answer_tx.send(3);
  loop.settle();
  EXPECT_EQ(loop.value(worker), 3);
}

TEST(JoinHandle, JoinRacedAgainstATimerLosesNothing) {
  Runtime rt(2);
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [answer_tx, answer_rx] = make_oneshot<int>();
    auto worker = spawn(ex, await_answer(std::move(answer_rx)));
    auto first = co_await (worker.join() || sleep_for(1ms));
    EXPECT_EQ(first.index(), 1u);
    answer_tx.send(4);
    auto r = co_await worker.join();
    EXPECT_EQ(r.value, 4);
  }());
}

TEST(Spawn, SpawnOnRunsTheTaskOnTheGivenExecutor) {
  Runtime rt(2);
  auto strand = boost::asio::make_strand(rt.executor());
  auto handle = spawn_on(strand, [](decltype(strand) s) -> awaitable<bool> {
    co_await sleep_for(0ms);
    co_return s.running_in_this_thread();
  }(strand));
  auto r = rt.block_on(handle.join());
  EXPECT_EQ(r.value, true);
}

// Where a task ran: the thread, and the context it was spawned on.
awaitable<std::thread::id> thread_of_task() {
  co_await sleep_for(0ms);
  co_return std::this_thread::get_id();
}

TEST(Runtime, EachWorkerRunsAContextOfItsOwnAndSpawnTakesThemInTurn) {
  Runtime rt(2);
  ASSERT_EQ(rt.contexts().size(), 2u);
  EXPECT_NE(rt.contexts()[0], rt.contexts()[1]);
  EXPECT_EQ(&rt.context(), rt.contexts()[0]);
  // Each is known to be run by one thread, so its tasks go without a strand;
  // a context that nobody marked gets one.
  for (auto* ctx : rt.contexts()) EXPECT_TRUE(runs_on_one_thread(*ctx));
  boost::asio::io_context plain;
  EXPECT_FALSE(runs_on_one_thread(plain));
  // Tasks spawned one after the other land on both workers; a task stays on
  // the thread of its context.
  std::vector<JoinHandle<std::thread::id>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn(thread_of_task()));
  std::vector<std::thread::id> threads;
  for (auto& t : tasks) threads.push_back(*rt.block_on(t.join()).value);
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_EQ(threads[1], threads[3]);
  EXPECT_NE(threads[0], threads[1]);
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Runtime, DestroyingItReachesTasksWokenFromAnotherContext) {
  // One task holds the only sender and sleeps; another, on the other
  // context, waits on the channel. Tearing the first down closes the channel,
  // which hands the second a wake-up on its context, whichever of the two is
  // torn down first. (Under the sanitizers this catches a task left behind
  // or a context used after it is gone.)
  auto sleeper = [](Sender<int> keep) -> awaitable<void> {
    co_await sleep_for(1h);
    keep.try_send(1);
  };
  auto receiver = [](Receiver<int> rx) -> awaitable<void> { co_await rx.receive(); };
  for (bool sleeper_first : {true, false}) {
    auto [tx, rx] = make_channel<int>(1);
    Runtime rt(2);
    JoinHandle<void> first;
    JoinHandle<void> second;
    if (sleeper_first) {
      first = rt.spawn(sleeper(std::move(tx)));
      second = rt.spawn(receiver(std::move(rx)));
    } else {
      first = rt.spawn(receiver(std::move(rx)));
      second = rt.spawn(sleeper(std::move(tx)));
    }
    std::this_thread::sleep_for(20ms);  // both parked
    EXPECT_FALSE(first.is_finished());
    EXPECT_FALSE(second.is_finished());
  }
}

// An operation that fails to start: its initiation throws, as one that had
// to create a missing reactor does when no descriptor is left. The exception
// escapes the awaiting task's handler, not into the task.
template <class Token>
auto async_fail_to_start(Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [](auto&&) { throw std::runtime_error("cannot start"); }, token);
}

awaitable<int> lost_at_start() {
  co_await async_fail_to_start(use_awaitable);
  co_return 1;
}

TEST(Runtime, AnExceptionThatEscapesAHandlerCostsOnlyItsTask) {
  kestrune::testing::LogCapture capture("kestrune::runtime=error");
  {
    Runtime rt(1);
    // A plain handler, then a task: each is reported, and the worker goes on
    // serving its context.
    boost::asio::post(rt.context(), [] { throw std::runtime_error("boom"); });
    auto lost = rt.spawn(lost_at_start());
    EXPECT_EQ(rt.block_on(lost.join()).status, JoinStatus::Aborted);
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
    // A main task lost that way is an error of block_on, not a hang or an
    // abort of the process.
    try {
      rt.block_on(lost_at_start());
      ADD_FAILURE() << "block_on returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the main task was lost before it finished");
    }
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 8; }()), 8);
  }
  const std::string& captured = capture.text();
  for (const char* error : {"boom", "cannot start"}) {
    EXPECT_NE(captured.find(R"("level":"ERROR","fields":{"message":)"
                            R"("uncaught exception in a runtime worker","error":")" +
                            std::string(error) + R"("},"target":"kestrune::runtime"})"),
              std::string::npos)
        << captured;
  }
}

}  // namespace
}  // namespace kestrune::platform
