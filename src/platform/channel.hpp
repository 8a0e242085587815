#pragma once

// Bounded multi-producer single-consumer channel and one-shot reply channel.
//
// Both are safe to use from different threads and strands. Waiting operations
// complete on the waiter's associated executor and honour per-operation
// cancellation; an operation that is cancelled before its delivery runs takes
// no item and enqueues nothing. As with any Asio operation, a pending wait
// counts as work on its executor and must end (or be cancelled) before that
// executor's io_context is destroyed.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/detail/fast_mutex.hpp"
#include "platform/detail/ring_queue.hpp"
#include "platform/detail/waiter.hpp"
#include "platform/doorbell.hpp"

namespace kestrune::platform {

enum class TrySendResult { Ok, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using ReceiveWaiter = Waiter<std::optional<T>>;
  struct SendOp {
    SendOp(std::shared_ptr<Waiter<bool>> w, T v) : waiter(std::move(w)), value(std::move(v)) {}
    std::shared_ptr<Waiter<bool>> waiter;
    std::optional<T> value;
    bool holds_room = false;  // a slot of the buffer is reserved for this send
  };

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void set_bell(std::shared_ptr<Doorbell> bell) {
    bool ring_now = false;
    {
      std::lock_guard lock(mu_);
      if (bell_) throw std::logic_error("a channel takes one doorbell");
      bell_ = std::move(bell);
      ring_now = !items_.empty() || senders_ == 0;
    }
    if (ring_now) bell_->ring();
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void remove_sender() {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) announce_locked(wakes);
    }
    schedule(wakes);
  }

  void close_receiver() {
    Wakes wakes;
    RingQueue<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      dropped.swap(items_);
      while (!send_waiters_.empty()) {
        wake_sender_locked(std::move(send_waiters_.front()), wakes, false);
        send_waiters_.pop_front();
      }
    }
    schedule(wakes);
  }

  TrySendResult try_send(T& value) {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return TrySendResult::Closed;
      if (!has_room_locked()) return TrySendResult::Full;
      items_.push_back(std::move(value));
      announce_locked(wakes);
    }
    schedule(wakes);
    return TrySendResult::Ok;
  }

  std::optional<T> try_receive() {
    Wakes wakes;
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      wake_senders_locked(wakes);
    }
    schedule(wakes);
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool finished() const {
    std::lock_guard lock(mu_);
    return senders_ == 0 && items_.empty();
  }

  bool receiver_closed() const {
    std::lock_guard lock(mu_);
    return !receiver_alive_;
  }

  void start_receive(std::shared_ptr<ReceiveWaiter> w) {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      watch_cancellation(w->cancellation_slot(), this->shared_from_this(), w);
      receive_waiters_.push_back(std::move(w));
      wake_receivers_locked(wakes);
    }
    schedule(wakes);
  }

  void start_send(std::shared_ptr<SendOp> op) {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      watch_cancellation(op->waiter->cancellation_slot(), this->shared_from_this(), op);
      if (!receiver_alive_) {
        wake_sender_locked(std::move(op), wakes, false);
      } else if (send_waiters_.empty() && has_room_locked()) {
        wake_sender_locked(std::move(op), wakes, true);
      } else {
        send_waiters_.push_back(std::move(op));
      }
    }
    schedule(wakes);
  }

  void cancel(const std::shared_ptr<ReceiveWaiter>& w) {
    {
      std::lock_guard lock(mu_);
      if (!cancel_locked(*w, receive_waiters_, w)) return;
    }
    w->post([w] { w->complete_aborted(); });
  }

  void cancel(const std::shared_ptr<SendOp>& op) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mu_);
      if (!cancel_locked(*op->waiter, send_waiters_, op)) return;
      dropped.swap(op->value);
    }
    op->waiter->post([w = op->waiter] { w->complete_aborted(); });
  }

 private:
  struct Wakes {
    std::vector<std::shared_ptr<ReceiveWaiter>> receivers;
    std::vector<std::shared_ptr<SendOp>> senders;
    Doorbell* bell = nullptr;  // rung after the posts; the state keeps it alive
  };

  bool has_room_locked() const { return items_.size() + reserved_ < capacity_; }

  // True when the waiter was parked and is now Done: the caller completes it.
  // A woken waiter is only flagged; its delivery reports the cancellation.
  template <class W, class Key>
  static bool cancel_locked(W& waiter, std::deque<std::shared_ptr<Key>>& list,
                            const std::shared_ptr<Key>& key) {
    if (waiter.phase == WaitPhase::Woken) waiter.cancelled = true;
    if (waiter.phase != WaitPhase::Parked) return false;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == key) {
        list.erase(it);
        break;
      }
    }
    waiter.phase = WaitPhase::Done;
    return true;
  }

  void wake_receivers_locked(Wakes& wakes) {
    // One waiter per available item; every waiter once the channel is closed.
    while (!receive_waiters_.empty() && (!items_.empty() || senders_ == 0)) {
      auto w = std::move(receive_waiters_.front());
      receive_waiters_.pop_front();
      w->phase = WaitPhase::Woken;
      wakes.receivers.push_back(std::move(w));
      if (senders_ != 0) break;
    }
  }

  // An item arrived or the last sender left: a parked receiver goes, and the
  // bell, if any, rings.
  void announce_locked(Wakes& wakes) {
    wake_receivers_locked(wakes);
    wakes.bell = bell_.get();
  }

  void wake_senders_locked(Wakes& wakes) {
    while (!send_waiters_.empty() && has_room_locked()) {
      wake_sender_locked(std::move(send_waiters_.front()), wakes, true);
      send_waiters_.pop_front();
    }
  }

  void wake_sender_locked(std::shared_ptr<SendOp> op, Wakes& wakes, bool reserve) {
    op->waiter->phase = WaitPhase::Woken;
    if (reserve) {
      op->holds_room = true;
      ++reserved_;
    }
    wakes.senders.push_back(std::move(op));
  }

  void schedule(Wakes& wakes) {
    if (!wakes.receivers.empty() || !wakes.senders.empty()) {
      auto self = this->shared_from_this();
      for (auto& w : wakes.receivers) {
        w->post([self, w] { self->deliver_receive(w); });
      }
      for (auto& op : wakes.senders) {
        op->waiter->post([self, op] { self->deliver_send(op); });
      }
    }
    if (wakes.bell) wakes.bell->ring();
  }

  // Runs on the receiver's executor.
  void deliver_receive(const std::shared_ptr<ReceiveWaiter>& w) {
    Wakes wakes;
    std::optional<T> item;
    bool aborted = false;
    {
      std::lock_guard lock(mu_);
      if (w->cancelled) {
        aborted = true;
        // The wake it consumed may be owed to another waiter.
        w->phase = WaitPhase::Done;
        wake_receivers_locked(wakes);
      } else if (!items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
        wake_senders_locked(wakes);
      } else if (senders_ != 0) {
        // Someone else took the item first: wait again, ahead of later arrivals.
        w->phase = WaitPhase::Parked;
        receive_waiters_.push_front(w);
        return;
      }
      w->phase = WaitPhase::Done;
    }
    schedule(wakes);
    if (aborted) {
      w->complete_aborted();
    } else {
      w->complete({}, std::move(item));
    }
  }

  // Runs on the sender's executor.
  void deliver_send(const std::shared_ptr<SendOp>& op) {
    Wakes wakes;
    std::optional<T> dropped;
    bool aborted = false;
    bool sent = false;
    {
      std::lock_guard lock(mu_);
      if (op->holds_room) {
        op->holds_room = false;
        --reserved_;
      }
      if (op->waiter->cancelled) {
        aborted = true;
        dropped.swap(op->value);
        wake_senders_locked(wakes);
      } else if (!receiver_alive_) {
        dropped.swap(op->value);
      } else if (has_room_locked()) {
        items_.push_back(std::move(*op->value));
        op->value.reset();
        sent = true;
        announce_locked(wakes);
      } else {
        op->waiter->phase = WaitPhase::Parked;
        send_waiters_.push_front(op);
        return;
      }
      op->waiter->phase = WaitPhase::Done;
    }
    schedule(wakes);
    if (aborted) {
      op->waiter->complete_aborted();
    } else {
      op->waiter->complete({}, sent);
    }
  }

  mutable FastMutex mu_;
  const std::size_t capacity_;
  // Rung on every arrival and at close. Set once; a sender that read it under
  // the lock may ring it after, as the state keeps it.
  std::shared_ptr<Doorbell> bell_;
  RingQueue<T> items_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  std::deque<std::shared_ptr<ReceiveWaiter>> receive_waiters_;
  std::deque<std::shared_ptr<SendOp>> send_waiters_;
};

template <class T>
class OneShotState : public std::enable_shared_from_this<OneShotState<T>> {
 public:
  using ReceiveWaiter = Waiter<std::optional<T>>;
  // A reply has one receiver, which waits once: no list needs the heap.
  using WaiterList = boost::container::small_vector<std::shared_ptr<ReceiveWaiter>, 1>;

  bool send(T value) {
    WaiterList wakes;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return false;
      value_.emplace(std::move(value));
      sender_alive_ = false;
      wake_locked(wakes);
    }
    schedule(wakes);
    return true;
  }

  void close_sender() {
    WaiterList wakes;
    {
      std::lock_guard lock(mu_);
      sender_alive_ = false;
      wake_locked(wakes);
    }
    schedule(wakes);
  }

  void close_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    dropped.swap(value_);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  void start_receive(std::shared_ptr<ReceiveWaiter> w) {
    WaiterList wakes;
    {
      std::lock_guard lock(mu_);
      watch_cancellation(w->cancellation_slot(), this->shared_from_this(), w);
      waiters_.push_back(std::move(w));
      wake_locked(wakes);
    }
    schedule(wakes);
  }

  void cancel(const std::shared_ptr<ReceiveWaiter>& w) {
    {
      std::lock_guard lock(mu_);
      if (w->phase == WaitPhase::Woken) w->cancelled = true;
      if (w->phase != WaitPhase::Parked) return;
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
      w->phase = WaitPhase::Done;
    }
    w->post([w] { w->complete_aborted(); });
  }

 private:
  void wake_locked(WaiterList& wakes) {
    if (!value_ && sender_alive_) return;
    for (auto& w : waiters_) {
      w->phase = WaitPhase::Woken;
      wakes.push_back(std::move(w));
    }
    waiters_.clear();
  }

  void schedule(WaiterList& wakes) {
    if (wakes.empty()) return;
    auto self = this->shared_from_this();
    for (auto& w : wakes) w->post([self, w] { self->deliver(w); });
  }

  void deliver(const std::shared_ptr<ReceiveWaiter>& w) {
    std::optional<T> value;
    bool aborted = false;
    {
      std::lock_guard lock(mu_);
      w->phase = WaitPhase::Done;
      aborted = w->cancelled;
      if (!aborted) value.swap(value_);
    }
    if (aborted) {
      w->complete_aborted();
    } else {
      w->complete({}, std::move(value));
    }
  }

  FastMutex mu_;
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  WaiterList waiters_;
};

}  // namespace detail

// Counted sending handle: copies share the channel, and the receiver sees the
// channel closed once the last copy is gone. A default-constructed or
// moved-from Sender is detached and reports Closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Never waits. The value is moved from only on Ok; on Full or Closed the
  // caller's object is left intact, so it can answer or retry with it.
  TrySendResult try_send(T&& value) {
    if (!state_) return TrySendResult::Closed;
    return state_->try_send(value);
  }

  // Waits for room. Completes with false when the receiver is gone (the value
  // is dropped); with operation_aborted when cancelled (nothing was enqueued).
  template <class CompletionToken>
  auto async_send(T value, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        [](auto handler, std::shared_ptr<State> state, T value) {
          using Op = typename State::SendOp;
          auto op =
              std::make_shared<Op>(detail::make_waiter<bool>(std::move(handler)), std::move(value));
          if (state) {
            state->start_send(std::move(op));
          } else {
            op->waiter->post([w = op->waiter] { w->complete({}, false); });
          }
        },
        token, state_, std::move(value));
  }

  boost::asio::awaitable<bool> send(T value) {
    return async_send(std::move(value), boost::asio::use_awaitable);
  }

  // True once the receiver is gone: every further send fails.
  bool is_closed() const { return !state_ || state_->receiver_closed(); }

 private:
  using State = detail::ChannelState<T>;
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);

  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void reset() {
    if (auto state = std::move(state_)) state->remove_sender();
  }

  std::shared_ptr<State> state_;
};

// The single consuming end. Destroying it closes the channel for the senders
// and drops whatever is still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Completes with the next item, or with nullopt once every sender is gone
  // and the queue is drained. One receive at a time.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<State> state) {
          auto w = detail::make_waiter<std::optional<T>>(std::move(handler));
          if (state) {
            state->start_receive(std::move(w));
          } else {
            w->post([w] { w->complete({}, std::nullopt); });
          }
        },
        token, state_);
  }

  boost::asio::awaitable<std::optional<T>> receive() {
    return async_receive(boost::asio::use_awaitable);
  }

  std::optional<T> try_receive() { return state_ ? state_->try_receive() : std::nullopt; }

  // Items queued now.
  std::size_t size() const { return state_ ? state_->size() : 0; }

  // True once every sender is gone and the queue is drained: nothing more
  // will arrive.
  bool finished() const { return !state_ || state_->finished(); }

  // From now on `bell` rings whenever an item arrives and when the channel
  // closes; at once when an item is already queued or the channel already
  // closed. Lets one task serve several sources with a single wait (see
  // Doorbell). Once per channel.
  void set_bell(std::shared_ptr<Doorbell> bell) {
    if (state_) {
      state_->set_bell(std::move(bell));
    } else {
      bell->ring();
    }
  }

 private:
  using State = detail::ChannelState<T>;
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);

  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void reset() {
    if (auto state = std::move(state_)) state->close_receiver();
  }

  std::shared_ptr<State> state_;
};

// `capacity` is the number of items the channel buffers; at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

// Sends one value. Destroying it without sending is reported to the receiver
// as nullopt, so a lost reply never leaves the receiver waiting.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { reset(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    auto state = std::move(state_);
    return state && state->send(std::move(value));
  }

 private:
  using State = detail::OneShotState<T>;
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

  explicit OneShotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void reset() {
    if (auto state = std::move(state_)) state->close_sender();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { reset(); }

  // Completes with the value, or with nullopt when the sender was dropped
  // without sending (or the value was already taken).
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::optional<T>)>(
        start_receive, token, state_);
  }

  boost::asio::awaitable<std::optional<T>> receive() {
    return async_receive(boost::asio::use_awaitable);
  }

  // receive() for a caller that has nothing else to do with the receiver:
  // the wait takes it over (this receiver is empty afterwards), so that no
  // coroutine of the caller's needs to keep it alive meanwhile.
  boost::asio::awaitable<std::optional<T>> receive_once() && {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, std::optional<T>)>(
        start_receive, boost::asio::use_awaitable, std::move(state_));
  }

  // The value if it has arrived and was not taken yet.
  std::optional<T> try_receive() { return state_ ? state_->try_receive() : std::nullopt; }

 private:
  using State = detail::OneShotState<T>;
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

  explicit OneShotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static constexpr auto start_receive = [](auto handler, std::shared_ptr<State> state) {
    auto w = detail::make_waiter<std::optional<T>>(std::move(handler));
    if (state) {
      state->start_receive(std::move(w));
    } else {
      w->post([w] { w->complete({}, std::nullopt); });
    }
  };

  void reset() {
    if (auto state = std::move(state_)) state->close_receiver();
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kestrune::platform
