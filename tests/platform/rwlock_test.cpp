/*
 * Exercises AsyncRwLock through tasks spawned on a hand-driven Loop or a multi-threaded Runtime.
 * The hold helper takes a read or write guard, records entry and exit in a shared log, and keeps
 * the guard until its oneshot fires. Each test therefore releases holders one at a time and calls
 * settle() before checking the log. The cases cover a waiting writer holding back later readers,
 * exclusion under real threads, cancellation of parked or already woken acquisitions, and teardown
 * when a granted delivery never runs.
 */
#include "platform/rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/test_loop.hpp"

namespace kestrune::platform {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Loop;
using Log = std::vector<std::string>;
using Lock = AsyncRwLock<int>;

// Reposts the caller onto its own executor, so other ready tasks run before it resumes. The
// cross-thread test uses this to widen the window in which a faulty lock would let another task
// in.
awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
}

// Takes the lock, notes entry and exit in `log`, and holds it until released.
template <bool Write>
awaitable<void> hold(Lock* lock, Log* log, std::string name, OneShotReceiver<int> release) {
  // Both branches build the same variant type, so either kind of guard lives until the coroutine
  // returns, which is after the release arrives and "out" is logged.
  auto guard = Write ? std::variant<Lock::ReadGuard, Lock::WriteGuard>(co_await lock->write())
                     : std::variant<Lock::ReadGuard, Lock::WriteGuard>(co_await lock->read());
  log->push_back(name + " in");
  co_await release.receive();
  log->push_back(name + " out");
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReadersThatThenEnterTogether) {
  Loop loop;
  Lock lock(0);
  Log log;
  auto [r1_tx, r1_rx] = make_oneshot<int>();
  auto [w_tx, w_rx] = make_oneshot<int>();
  auto [r2_tx, r2_rx] = make_oneshot<int>();
  auto [r3_tx, r3_rx] = make_oneshot<int>();
  auto r1 = loop.start(hold<false>(&lock, &log, "r1", std::move(r1_rx)));
  auto w = loop.start(hold<true>(&lock, &log, "w", std::move(w_rx)));
  auto r2 = loop.start(hold<false>(&lock, &log, "r2", std::move(r2_rx)));
  auto r3 = loop.start(hold<false>(&lock, &log, "r3", std::move(r3_rx)));
  // r2 and r3 stay out even though only a reader holds the lock, because w is already waiting.
  EXPECT_EQ(log, (Log{"r1 in"}));

  r1_tx.send(0);
  loop.settle();
  // Releasing r1 hands the lock to w alone; r2 and r3 are still parked.
  EXPECT_EQ(log, (Log{"r1 in", "r1 out", "w in"}));

  w_tx.send(0);
  loop.settle();
  // Releasing w admits both parked readers in the same settle, in the order they arrived.
  EXPECT_EQ(log, (Log{"r1 in", "r1 out", "w in", "w out", "r2 in", "r3 in"}));
  r2_tx.send(0);
  r3_tx.send(0);
  loop.settle();
  EXPECT_TRUE(r3.is_finished());
}

TEST(AsyncRwLock, WritersExcludeReadersAndEachOtherAcrossThreads) {
  constexpr int kTasks = 4;
  constexpr int kRounds = 200;
  Runtime rt(3);
  Lock lock(0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};

  auto writer = [](Lock* lock, std::atomic<int>* readers, std::atomic<int>* writers,
                   std::atomic<int>* violations) -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await lock->write();
      // fetch_add returns the previous count, so any nonzero result means another writer was
      // already inside.
      if (writers->fetch_add(1) != 0 || readers->load() != 0) ++*violations;
      int before = *guard;
      co_await yield();  // a lost update shows if another writer gets in here
      *guard = before + 1;
      writers->fetch_sub(1);
    }
  };
  auto reader = [](Lock* lock, std::atomic<int>* readers, std::atomic<int>* writers,
                   std::atomic<int>* violations) -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await lock->read();
      readers->fetch_add(1);
      if (writers->load() != 0) ++*violations;
      co_await yield();
      readers->fetch_sub(1);
    }
  };

  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt.spawn(writer(&lock, &readers, &writers, &violations)));
    tasks.push_back(rt.spawn(reader(&lock, &readers, &writers, &violations)));
  }
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).completed());
  EXPECT_EQ(violations.load(), 0);
  // Every writer round adds one, so a lost update would leave the total below 4 * 200 = 800.
  EXPECT_EQ(
      rt.block_on([](Lock* lock) -> awaitable<int> { co_return *co_await lock->read(); }(&lock)),
      kTasks * kRounds);
}

TEST(AsyncRwLock, AbortedWaitingWriterLetsTheReadersBehindItIn) {
  Loop loop;
  Lock lock(0);
  Log log;
  auto [r1_tx, r1_rx] = make_oneshot<int>();
  auto [w_tx, w_rx] = make_oneshot<int>();
  auto [r2_tx, r2_rx] = make_oneshot<int>();
  auto r1 = loop.start(hold<false>(&lock, &log, "r1", std::move(r1_rx)));
  auto w = loop.start(hold<true>(&lock, &log, "w", std::move(w_rx)));
  auto r2 = loop.start(hold<false>(&lock, &log, "r2", std::move(r2_rx)));
  ASSERT_EQ(log, (Log{"r1 in"}));

  // The aborted writer must leave the queue. Otherwise r2 would stay parked behind a writer that
  // never enters.
  w.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(w).aborted());
  EXPECT_EQ(log, (Log{"r1 in", "r2 in"}));
  r1_tx.send(0);
  r2_tx.send(0);
  loop.settle();
  // With both readers gone, a write that finishes within start() shows that no reader count or
  // waiter was left behind.
  auto after = loop.start(lock.write());
  EXPECT_TRUE(after.is_finished());
}

TEST(AsyncRwLock, CancelledAcquisitionLeavesNoGrantBehind) {
  Loop loop;
  Lock lock(0);
  auto held = loop.start(lock.write());
  auto guard = loop.value(held);

  // Parked when cancelled.
  auto reader = loop.start(lock.read());
  ASSERT_FALSE(reader.is_finished());
  reader.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(reader).aborted());

  // Woken by the release, then cancelled before its delivery ran.
  auto [won_tx, won_rx] = make_oneshot<int>();
  auto race = loop.start([](Lock* lock, OneShotReceiver<int> won) -> awaitable<std::size_t> {
    // Index 1 means the oneshot won and the losing read() was cancelled.
    co_return (co_await (lock->read() || won.receive())).index();
  }(&lock, std::move(won_rx)));
  ASSERT_FALSE(race.is_finished());
  won_tx.send(0);
  // The oneshot is sent before the write guard is dropped. The release therefore grants the read,
  // but the race settles on the oneshot and cancels that delivery, so the lock has to take the
  // grant back.
  guard = Lock::WriteGuard();
  loop.settle();
  EXPECT_EQ(loop.value(race), 1u);

  // A writer entering at once proves the cancelled read left no reader count behind.
  auto writer = loop.start(lock.write());
  EXPECT_TRUE(writer.is_finished());
}

TEST(AsyncRwLock, TimerCancelsAWaitingAcquisition) {
  Runtime rt(2);
  rt.block_on([]() -> awaitable<void> {
    Lock lock(1);
    auto guard = co_await lock.write();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    // The read cannot be granted while this task holds the write guard, so the 1ms timer wins with
    // index 1.
    auto r = co_await (lock.read() || timer.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    guard = Lock::WriteGuard();
    // The write succeeds and still sees the initial 1, so the cancelled read neither kept nor
    // changed the lock.
    EXPECT_EQ(*co_await lock.write(), 1);
  }());
}

// Stores the write guard outside the coroutine frame, so the test can release it at a moment of
// its choosing after the task has ended.
template <class T>
awaitable<void> write_into(AsyncRwLock<T>* lock,
                           std::optional<typename AsyncRwLock<T>::WriteGuard>* out) {
  out->emplace(co_await lock->write());
}

// A grant whose delivery never runs (its loop went away) leaves the lock held
// for good. The waits parked behind it must then go with the lock rather than
// keep it, and the value it guards, alive through their own frames.
TEST(AsyncRwLock, WaitsThatCanNeverBeGrantedDoNotKeepTheLockAlive) {
  using Guarded = AsyncRwLock<std::shared_ptr<int>>;
  auto value = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = value;
  {
    Loop loop;
    auto lock = std::make_shared<Guarded>(std::move(value));
    std::optional<Guarded::WriteGuard> held;
    auto first = loop.start(write_into(lock.get(), &held));
    auto second = loop.start(lock->write());
    auto third = loop.start(lock->read());
    ASSERT_TRUE(held.has_value());
    ASSERT_FALSE(second.is_finished());
    held.reset();  // grants the second, whose delivery is never run
    // second and third are still parked in a loop that is never settled again, and this drops the
    // last owner of the lock.
    lock.reset();
  }
  // The value expires only if neither the lock nor the parked waits still own the shared_ptr.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kestrune::platform
