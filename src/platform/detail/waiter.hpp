#pragma once

// Parking machinery shared by the channel, oneshot, lock and join handle.
//
// A wait moves through three phases, all under the owning primitive's mutex:
// Parked (in the owner's wait list), Woken (a delivery is posted to the
// handler's executor) and Done. The owner decides the outcome only inside the
// delivery, on the waiter's own executor: a cancellation that reaches a Woken
// waiter first therefore still wins, and nothing is consumed on behalf of an
// operation that ends up aborted. Handlers are never invoked under a lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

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
  template <class F>
  void post(F&& fn) {
    executor().execute(std::forward<F>(fn));
  }
  // The handler's associated executor, never blocking (it runs what it is
  // given later, never inside the call) and tracking work while the waiter
  // lives.
  virtual const boost::asio::any_io_executor& executor() const = 0;
  // Invokes the handler; only from a function given to post(), at most once.
  virtual void complete(boost::system::error_code ec, Results... results) = 0;
  virtual boost::asio::cancellation_slot cancellation_slot() const = 0;

  void complete_aborted() { complete(boost::asio::error::operation_aborted, Results{}...); }
};

template <class Handler, class... Results>
class HandlerWaiter final : public Waiter<Results...> {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        // Tracked work: a parked operation is outstanding, as for any Asio
        // operation. The properties are asked for once here rather than by
        // every post, where each would build a new type-erased executor.
        work_(boost::asio::prefer(
            boost::asio::require(
                boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
                boost::asio::execution::blocking.never),
            boost::asio::execution::outstanding_work.tracked)) {}

  const boost::asio::any_io_executor& executor() const override { return work_; }

  void complete(boost::system::error_code ec, Results... results) override {
    Handler handler = std::move(handler_);
    std::move(handler)(ec, std::move(results)...);
  }

  boost::asio::cancellation_slot cancellation_slot() const override {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

 private:
  Handler handler_;
  // Type-erased: posting through it hands the function to Asio, whose
  // per-thread recycling allocator holds it, instead of a heap-allocated
  // std::function. (Executors of this program fit in its in-place storage.)
  boost::asio::any_io_executor work_;
};

// Waiters come and go with every wait: their blocks are recycled per thread.
template <class... Results, class Handler>
std::shared_ptr<Waiter<Results...>> make_waiter(Handler&& handler) {
  return std::allocate_shared<HandlerWaiter<std::decay_t<Handler>, Results...>>(
      boost::asio::recycling_allocator<void>(), std::forward<Handler>(handler));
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
