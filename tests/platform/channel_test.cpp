#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/test_loop.hpp"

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

awaitable<std::optional<int>> receive_one(Receiver<int>* rx) {
  co_return co_await rx->receive();
}

awaitable<std::vector<int>> receive_all(Receiver<int>* rx) {
  std::vector<int> items;
  while (auto item = co_await rx->receive()) items.push_back(*item);
  co_return items;
}

awaitable<bool> send_one(Sender<int> tx, int value) {
  co_return co_await tx.send(value);
}

// Races `wait` against an already-delivered oneshot: with both deliveries
// queued, the oneshot wins and `wait` is cancelled after it was woken.
template <class T>
awaitable<std::size_t> lose_to(awaitable<T> wait, OneShotReceiver<int> rx) {
  auto r = co_await (std::move(wait) || rx.receive());
  co_return r.index();
}

TEST(Channel, ReceiveDrainsQueuedItemsBeforeReportingClosed) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(4);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.try_send(int(i)), TrySendResult::Ok);
  tx = Sender<int>();

  auto all = loop.start(receive_all(&rx));
  EXPECT_EQ(loop.value(all), (std::vector<int>{1, 2, 3}));
  auto again = loop.start(receive_one(&rx));
  EXPECT_EQ(loop.value(again), std::nullopt);
}

TEST(Channel, TrySendAnswersWithoutWaitingAndKeepsARejectedValue) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int queued;
    bool drop_receiver;
    TrySendResult expected;
  };
  const Case cases[] = {
      {"room left", 2, 1, false, TrySendResult::Ok},
      {"full", 2, 2, false, TrySendResult::Full},
      {"receiver gone", 2, 0, true, TrySendResult::Closed},
      {"receiver gone while full", 1, 1, true, TrySendResult::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(c.capacity);
    for (int i = 0; i < c.queued; ++i) {
      ASSERT_EQ(tx.try_send(std::make_unique<int>(i)), TrySendResult::Ok);
    }
    if (c.drop_receiver) rx = Receiver<std::unique_ptr<int>>();

    auto value = std::make_unique<int>(42);
    EXPECT_EQ(tx.try_send(std::move(value)), c.expected);
    if (c.expected == TrySendResult::Ok) {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(rx.size(), std::size_t(c.queued + 1));
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, 42);
    }
    EXPECT_EQ(tx.is_closed(), c.drop_receiver);
  }
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderIsDropped) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  auto copy = tx;
  auto receive = loop.start(receive_one(&rx));

  tx = Sender<int>();
  loop.settle();
  EXPECT_FALSE(receive.is_finished());

  copy = Sender<int>();
  loop.settle();
  EXPECT_EQ(loop.value(receive), std::nullopt);
}

TEST(Channel, DroppingTheReceiverWakesWaitingSenders) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySendResult::Ok);
  auto first = loop.start(send_one(tx, 1));
  auto second = loop.start(send_one(tx, 2));
  ASSERT_FALSE(first.is_finished());
  ASSERT_FALSE(second.is_finished());

  rx = Receiver<int>();
  loop.settle();
  EXPECT_FALSE(loop.value(first));
  EXPECT_FALSE(loop.value(second));
  EXPECT_EQ(tx.try_send(3), TrySendResult::Closed);
}

TEST(Channel, WaitingSendersAreAdmittedInArrivalOrderAsRoomFrees) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Ok);
  auto first = loop.start(send_one(tx, 2));
  auto second = loop.start(send_one(tx, 3));

  EXPECT_EQ(rx.try_receive(), 1);
  loop.settle();
  EXPECT_TRUE(loop.value(first));
  EXPECT_FALSE(second.is_finished());
  // The room went to the waiting sender, not to a later try_send.
  EXPECT_EQ(tx.try_send(9), TrySendResult::Full);

  auto next = loop.start(receive_one(&rx));
  EXPECT_EQ(loop.value(next), 2);
  EXPECT_TRUE(loop.value(second));
  EXPECT_EQ(rx.try_receive(), 3);
}

TEST(Channel, WaitingReceiveIsWokenBySend) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  auto receive = loop.start(receive_one(&rx));
  ASSERT_FALSE(receive.is_finished());
  ASSERT_EQ(tx.try_send(5), TrySendResult::Ok);
  loop.settle();
  EXPECT_EQ(loop.value(receive), 5);
}

TEST(Channel, ManySendersOnSeveralThreadsDeliverEveryItemOnceAndInOrder) {
  constexpr int kSenders = 8;
  constexpr int kItems = 1000;
  Runtime rt(3);
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);
  std::vector<JoinHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(rt.spawn([](Sender<std::pair<int, int>> tx, int s) -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        // Half the items try first and fall back to waiting with the same value.
        std::pair<int, int> item{s, i};
        if (i % 2 == 1 || tx.try_send(std::move(item)) != TrySendResult::Ok) {
          EXPECT_TRUE(co_await tx.send(item));
        }
      }
    }(tx, s)));
  }
  tx = Sender<std::pair<int, int>>();

  auto next = rt.block_on([](Receiver<std::pair<int, int>> rx) -> awaitable<std::vector<int>> {
    std::vector<int> next(kSenders, 0);
    while (auto item = co_await rx.receive()) {
      auto [s, i] = *item;
      EXPECT_EQ(i, next[s]) << "sender " << s;
      next[s] = i + 1;
    }
    co_return next;
  }(std::move(rx)));
  EXPECT_EQ(next, std::vector<int>(kSenders, kItems));
  for (auto& s : senders) EXPECT_TRUE(rt.block_on(s.join()).completed());
}

TEST(ChannelCancellation, AbortedReceiveTakesNoItem) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  auto receive = loop.start(receive_one(&rx));
  ASSERT_FALSE(receive.is_finished());

  receive.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(receive).aborted());
  ASSERT_EQ(tx.try_send(7), TrySendResult::Ok);
  loop.settle();
  EXPECT_EQ(rx.try_receive(), 7);
}

TEST(ChannelCancellation, AbortedSendEnqueuesNothing) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Ok);
  auto send = loop.start(send_one(tx, 2));
  ASSERT_FALSE(send.is_finished());

  send.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(send).aborted());
  EXPECT_EQ(rx.try_receive(), 1);
  loop.settle();
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(tx.try_send(3), TrySendResult::Ok);
}

// The cancellation reaches the waiter after it was woken but before its
// delivery ran: the delivery must give way and leave the channel untouched.
TEST(ChannelCancellation, CancelledAfterWakeReceiveLeavesTheItemQueued) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  auto [won_tx, won_rx] = make_oneshot<int>();
  auto race = loop.start(lose_to(rx.receive(), std::move(won_rx)));
  ASSERT_FALSE(race.is_finished());

  won_tx.send(0);
  ASSERT_EQ(tx.try_send(8), TrySendResult::Ok);
  loop.settle();
  EXPECT_EQ(loop.value(race), 1u);
  EXPECT_EQ(rx.try_receive(), 8);
}

TEST(ChannelCancellation, CancelledAfterWakeSendEnqueuesNothingAndFreesItsRoom) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Ok);
  auto [won_tx, won_rx] = make_oneshot<int>();
  auto race = loop.start(lose_to(tx.send(2), std::move(won_rx)));
  ASSERT_FALSE(race.is_finished());

  won_tx.send(0);
  EXPECT_EQ(rx.try_receive(), 1);
  loop.settle();
  EXPECT_EQ(loop.value(race), 1u);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(tx.try_send(3), TrySendResult::Ok);
}

TEST(ChannelCancellation, TimerCancelsWaitingReceiveAndSend) {
  Runtime rt(2);
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    auto r = co_await (rx.receive() || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);

    EXPECT_EQ(tx.try_send(1), TrySendResult::Ok);
    auto s = co_await (tx.send(2) || sleep_for(1ms));
    EXPECT_EQ(s.index(), 1u);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  }());
}

awaitable<void> yield_times(int n) {
  for (int i = 0; i < n; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
  }
}

// Another thread completes both sides of a race, in either order and at
// varying points: whichever side wins, the item is either handed out or still
// queued, never both and never neither.
TEST(ChannelCancellation, RacingCompletionsNeitherLoseNorDuplicateAnItem) {
  Runtime rt(2);
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto fire = [&](int round, std::function<void()> channel_side, OneShotSender<int> other_side) {
      return spawn(ex,
                   [](int round, std::function<void()> channel_side,
                      OneShotSender<int> other_side) -> awaitable<void> {
                     co_await yield_times(round % 3);
                     if (round % 2 == 0) channel_side();
                     other_side.send(0);
                     if (round % 2 == 1) channel_side();
                   }(round, std::move(channel_side), std::move(other_side)));
    };
    for (int round = 0; round < 200; ++round) {
      auto [tx, rx] = make_channel<int>(1);
      {
        auto [other_tx, other_rx] = make_oneshot<int>();
        auto firing = fire(
            round, [tx, round]() mutable { tx.try_send(int(round)); }, std::move(other_tx));
        auto r = co_await (rx.receive() || other_rx.receive());
        co_await firing.join();
        auto left = rx.try_receive();
        if (r.index() == 0) {
          EXPECT_EQ(std::get<0>(r), round);
          EXPECT_EQ(left, std::nullopt);
        } else {
          EXPECT_EQ(left, round);
        }
      }
      {
        EXPECT_EQ(tx.try_send(-1), TrySendResult::Ok);
        auto [other_tx, other_rx] = make_oneshot<int>();
        auto firing = fire(
            round, [&rx] { EXPECT_EQ(rx.try_receive(), -1); }, std::move(other_tx));
        auto s = co_await (tx.send(round) || other_rx.receive());
        co_await firing.join();
        auto queued = rx.try_receive();
        if (s.index() == 0) {
          EXPECT_TRUE(std::get<0>(s));
          EXPECT_EQ(queued, round);
        } else {
          EXPECT_EQ(queued, std::nullopt);
        }
      }
    }
  }());
}

TEST(OneShot, DeliversTheValueWhetherSentBeforeOrAfterTheReceiveStarts) {
  Loop loop;
  auto [early_tx, early_rx] = make_oneshot<int>();
  ASSERT_TRUE(early_tx.send(1));
  auto early = loop.start(early_rx.receive());
  EXPECT_EQ(loop.value(early), 1);

  auto [late_tx, late_rx] = make_oneshot<int>();
  auto late = loop.start(late_rx.receive());
  ASSERT_FALSE(late.is_finished());
  ASSERT_TRUE(late_tx.send(2));
  loop.settle();
  EXPECT_EQ(loop.value(late), 2);
}

TEST(OneShot, UnansweredSenderIsAFailureNotAHang) {
  Loop loop;
  auto [tx, rx] = make_oneshot<int>();
  auto receive = loop.start(rx.receive());
  ASSERT_FALSE(receive.is_finished());
  tx = OneShotSender<int>();
  loop.settle();
  EXPECT_EQ(loop.value(receive), std::nullopt);
}

// The wait of receive_once() is the receiver: the value sent after the
// receiver object is gone still reaches it, and so does a lost reply.
TEST(OneShot, ReceiveOnceNeedsNoReceiverKeptAlive) {
  Loop loop;
  auto [tx, rx] = make_oneshot<int>();
  auto receive = loop.start(std::move(rx).receive_once());
  rx = OneShotReceiver<int>();
  ASSERT_FALSE(receive.is_finished());
  ASSERT_TRUE(tx.send(4));
  loop.settle();
  EXPECT_EQ(loop.value(receive), 4);

  auto [lost_tx, lost_rx] = make_oneshot<int>();
  auto unanswered = loop.start(std::move(lost_rx).receive_once());
  lost_tx = OneShotSender<int>();
  loop.settle();
  EXPECT_EQ(loop.value(unanswered), std::nullopt);
}

TEST(OneShot, SendFailsOnceTheReceiverIsGoneOrAfterTheFirstSend) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));

  auto [orphan_tx, orphan_rx] = make_oneshot<int>();
  orphan_rx = OneShotReceiver<int>();
  EXPECT_FALSE(orphan_tx.send(3));
}

TEST(OneShot, CancelledReceiveEndsPromptlyAndLeavesTheValueForLater) {
  Loop loop;
  auto [tx, rx] = make_oneshot<int>();
  auto receive = loop.start(rx.receive());
  receive.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(receive).aborted());

  auto [won_tx, won_rx] = make_oneshot<int>();
  auto race = loop.start(lose_to(rx.receive(), std::move(won_rx)));
  won_tx.send(0);
  ASSERT_TRUE(tx.send(6));
  loop.settle();
  EXPECT_EQ(loop.value(race), 1u);
  EXPECT_EQ(rx.try_receive(), 6);
}

// Counts the waits on `bell` that end, until one is cancelled.
awaitable<void> count_rings(std::shared_ptr<Doorbell> bell, int* woken) {
  for (;;) {
    co_await bell->wait();
    ++*woken;
  }
}

TEST(Doorbell, KeepsOneRingForTheNextWaitAndWakesAParkedOne) {
  Loop loop;
  auto bell = Doorbell::make();
  bell->ring();
  bell->ring();  // rings without a waiter collapse into one
  int woken = 0;
  auto task = loop.start(count_rings(bell, &woken));
  EXPECT_EQ(woken, 1);  // the kept ring; the task is parked again
  bell->ring();
  loop.settle();
  EXPECT_EQ(woken, 2);
  task.abort();
  loop.settle();
  EXPECT_TRUE(loop.result(task).aborted());
  // A cancelled wait consumed no ring: the next wait sees it.
  bell->ring();
  auto again = loop.start(count_rings(bell, &woken));
  EXPECT_EQ(woken, 3);
  again.abort();
  loop.settle();
  // take() consumes a kept ring, once; the next wait then parks.
  bell->ring();
  EXPECT_TRUE(bell->take());
  EXPECT_FALSE(bell->take());
  auto parked = loop.start(count_rings(bell, &woken));
  EXPECT_EQ(woken, 3);
  parked.abort();
  loop.settle();
}

TEST(Doorbell, ChannelsRingOnEveryArrivalAndOnClose) {
  Loop loop;
  auto bell = Doorbell::make();
  auto [tx, rx] = make_channel<int>(1);
  auto [other_tx, other_rx] = make_channel<int>(4);
  ASSERT_EQ(other_tx.try_send(10), TrySendResult::Ok);
  rx.set_bell(bell);
  other_rx.set_bell(bell);  // an item is queued: rings at once
  // One task serving both channels through the bell, as the storage does.
  auto serve = [](Receiver<int>* a, Receiver<int>* b, std::shared_ptr<Doorbell> bell,
                  std::vector<int>* seen) -> awaitable<void> {
    for (;;) {
      if (auto item = a->try_receive()) {
        seen->push_back(*item);
        continue;
      }
      if (auto item = b->try_receive()) {
        seen->push_back(*item);
        continue;
      }
      if (a->finished()) co_return;
      co_await bell->wait();
    }
  };
  std::vector<int> seen;
  auto task = loop.start(serve(&rx, &other_rx, bell, &seen));
  EXPECT_EQ(seen, (std::vector<int>{10}));
  ASSERT_EQ(tx.try_send(1), TrySendResult::Ok);
  loop.settle();
  // A send that had to wait for room rings when it lands.
  ASSERT_EQ(tx.try_send(2), TrySendResult::Ok);
  auto waiting = loop.start(send_one(tx, 3));
  loop.settle();
  EXPECT_EQ(seen, (std::vector<int>{10, 1, 2, 3}));
  EXPECT_TRUE(loop.value(waiting));
  EXPECT_FALSE(task.is_finished());
  tx = Sender<int>();  // the last sender of `rx`: closing rings too
  loop.settle();
  EXPECT_TRUE(loop.result(task).completed());
}

}  // namespace
}  // namespace kestrune::platform
