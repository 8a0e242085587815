#pragma once

// A doorbell: an auto-reset event with one waiter. A channel whose receiver
// has set a bell rings it whenever an item arrives and when it closes, and a
// timer's completion can ring it too, so that one task serves several
// sources with a single wait and non-waiting receives:
//
//   for (;;) {
//     if (auto item = a.try_receive()) { ...; continue; }
//     if (auto item = b.try_receive()) { ...; continue; }
//     if (a.finished()) break;
//     if (bell->take()) continue;
//     co_await bell->wait();
//   }
//
// A ring with nobody waiting is kept (once) for the next wait, so a ring that
// comes between the last try and the wait is never lost; a wait may therefore
// also end without anything new to take.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/detail/fast_mutex.hpp"
#include "platform/detail/waiter.hpp"

namespace kestrune::platform {

class Doorbell : public std::enable_shared_from_this<Doorbell> {
 public:
  static std::shared_ptr<Doorbell> make() { return std::make_shared<Doorbell>(); }

  // Safe from any thread.
  void ring() {
    std::shared_ptr<detail::Waiter<>> wake;
    {
      std::lock_guard lock(mu_);
      if (!waiter_) {
        rung_ = true;
        return;
      }
      wake = std::move(waiter_);
      wake->phase = detail::WaitPhase::Woken;
    }
    post_delivery(std::move(wake));
  }

  // Consumes a ring kept for the next wait, if any: a task that has just
  // taken everything its sources held looks again instead of waiting, since
  // rings that came while it was busy are usually for items already taken.
  // A wait would end at once anyway, but only after a round through the
  // scheduler.
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(rung_, false);
  }

  // Completes once the bell has rung since the previous wait ended (at once
  // when it already has); with operation_aborted when cancelled. One wait at
  // a time.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<Doorbell> self) {
          self->start_wait(detail::make_waiter<>(std::move(handler)));
        },
        token, shared_from_this());
  }

  boost::asio::awaitable<void> wait() { return async_wait(boost::asio::use_awaitable); }

  void cancel(const std::shared_ptr<detail::Waiter<>>& w) {
    {
      std::lock_guard lock(mu_);
      if (w->phase == detail::WaitPhase::Woken) w->cancelled = true;
      if (w->phase != detail::WaitPhase::Parked) return;
      waiter_.reset();
      w->phase = detail::WaitPhase::Done;
    }
    w->post([w] { w->complete_aborted(); });
  }

 private:
  void start_wait(std::shared_ptr<detail::Waiter<>> w) {
    {
      std::lock_guard lock(mu_);
      if (waiter_) throw std::logic_error("Doorbell: one wait at a time");
      detail::watch_cancellation(w->cancellation_slot(), shared_from_this(), w);
      if (!rung_) {
        waiter_ = std::move(w);
        return;
      }
      rung_ = false;
      w->phase = detail::WaitPhase::Woken;
    }
    post_delivery(std::move(w));
  }

  void post_delivery(std::shared_ptr<detail::Waiter<>> w) {
    w->post([self = shared_from_this(), w] { self->deliver(w); });
  }

  // Runs on the waiter's executor.
  void deliver(const std::shared_ptr<detail::Waiter<>>& w) {
    bool aborted = false;
    {
      std::lock_guard lock(mu_);
      w->phase = detail::WaitPhase::Done;
      aborted = w->cancelled;
      // The ring this wait consumed stays for the next one.
      if (aborted) rung_ = true;
    }
    if (aborted) {
      w->complete_aborted();
    } else {
      w->complete({});
    }
  }

  detail::FastMutex mu_;
  bool rung_ = false;
  std::shared_ptr<detail::Waiter<>> waiter_;
};

}  // namespace kestrune::platform
