#pragma once

// Parking machinery shared by the channel, oneshot, lock and join handle.
//
// A wait moves through three phases, all under the owning primitive's mutex:
// Parked (in the owner's wait list), Woken (a delivery is posted to the
// handler's executor) and Done. The owner decides the outcome only inside the
// delivery, on the waiter's own executor: a cancellation that reaches a Woken
// waiter first therefore still wins, and nothing is consumed on behalf of an
// operation that ends up aborted. Handlers are never invoked under a lock.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestrune::platform::detail {

enum class WaitPhase { Parked, Woken, Done };

// A parked operation whose completion signature is void(error_code, Results...).
template <class... Results>
class Waiter {
 public:
  virtual ~Waiter() = default;

  // Guarded by the owner's mutex.
  WaitPhase phase = WaitPhase::Parked;
  bool cancelled = false;

  // Runs `fn` later on the handler's associated executor, never inline.
  virtual void post(std::function<void()> fn) = 0;
  // Invokes the handler; only from a function given to post(), at most once.
  virtual void complete(boost::system::error_code ec, Results... results) = 0;
  virtual boost::asio::cancellation_slot cancellation_slot() const = 0;

  void complete_aborted() { complete(boost::asio::error::operation_aborted, Results{}...); }
};

template <class Handler, class... Results>
class HandlerWaiter final : public Waiter<Results...> {
  using BaseExecutor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const BaseExecutor&>(), boost::asio::execution::outstanding_work.tracked))>;

 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        // Tracked work: a parked operation is outstanding, as for any Asio operation.
        work_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked)) {}

  void post(std::function<void()> fn) override { boost::asio::post(work_, std::move(fn)); }

  void complete(boost::system::error_code ec, Results... results) override {
    Handler handler = std::move(handler_);
    std::move(handler)(ec, std::move(results)...);
  }

  boost::asio::cancellation_slot cancellation_slot() const override {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

 private:
  Handler handler_;
  WorkExecutor work_;
};

template <class... Results, class Handler>
std::shared_ptr<Waiter<Results...>> make_waiter(Handler&& handler) {
  return std::make_shared<HandlerWaiter<std::decay_t<Handler>, Results...>>(
      std::forward<Handler>(handler));
}

// Installed in the operation's cancellation slot. Holds weak references only:
// the slot may outlive both the owner and the operation.
template <class Owner, class Key>
class CancelHandler {
 public:
  CancelHandler(std::weak_ptr<Owner> owner, std::weak_ptr<Key> key)
      : owner_(std::move(owner)), key_(std::move(key)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    // Our waits have no side effects until delivered, so every kind applies.
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none) {
      return;
    }
    auto owner = owner_.lock();
    auto key = key_.lock();
    if (owner && key) owner->cancel(key);
  }

 private:
  std::weak_ptr<Owner> owner_;
  std::weak_ptr<Key> key_;
};

// Must run before the waiter becomes visible to other threads, so that the
// slot is never touched after the handler may have resumed.
template <class Owner, class Key>
void watch_cancellation(boost::asio::cancellation_slot slot, const std::shared_ptr<Owner>& owner,
                        const std::shared_ptr<Key>& key) {
  if (slot.is_connected()) {
    slot.template emplace<CancelHandler<Owner, Key>>(std::weak_ptr<Owner>(owner),
                                                     std::weak_ptr<Key>(key));
  }
}

}  // namespace kestrune::platform::detail
