/*
 * Implements the lock's queue behind AsyncRwLock. start enqueues a waiter and grants from the
 * head, release drops one held mode and grants again, and cancel removes a parked waiter. Each
 * grant is decided under mu_ and collected into a woken list, which schedule posts to each waiter
 * once the mutex is released. deliver then completes the waiter with a reference to the core, or,
 * when it was cancelled after being woken, returns its grant and completes it aborted.
 */
#include "platform/rwlock.hpp"

namespace kestrune::platform::detail {

void RwCore::start(Mode mode, std::shared_ptr<LockWaiter> w) {
  std::vector<Entry> woken;
  {
    std::lock_guard lock(mu_);
    watch_cancellation(w->cancellation_slot(), shared_from_this(), w);
    queue_.push_back({mode, std::move(w)});
    grant_locked(woken);
  }
  schedule(woken);
}

void RwCore::release(Mode mode) {
  std::vector<Entry> woken;
  {
    std::lock_guard lock(mu_);
    release_locked(mode, woken);
  }
  schedule(woken);
}

void RwCore::cancel(const std::shared_ptr<LockWaiter>& w) {
  std::vector<Entry> woken;
  {
    std::lock_guard lock(mu_);
    if (w->phase == WaitPhase::Woken) w->cancelled = true;
    // A woken waiter already holds a grant, so it is only flagged here, and deliver gives that
    // grant back.
    if (w->phase != WaitPhase::Parked) return;
    std::erase_if(queue_, [&](const Entry& e) { return e.waiter == w; });
    w->phase = WaitPhase::Done;
    // A writer leaving the head may let the readers behind it in.
    grant_locked(woken);
  }
  schedule(woken);
  w->post([w] { w->complete_aborted(); });
}

// The grant is taken when a waiter is woken, so that no later arrival can
// overtake it; a delivery that finds its waiter cancelled gives it back.
void RwCore::grant_locked(std::vector<Entry>& woken) {
  // For example, a queue R, R, W with nothing held admits both readers (readers_ becomes 2), then
  // stops with W left at the head.
  while (!queue_.empty() && !writer_) {
    Entry& head = queue_.front();
    if (head.mode == Mode::Write) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    head.waiter->phase = WaitPhase::Woken;
    woken.push_back(std::move(head));
    queue_.pop_front();
  }
}

void RwCore::release_locked(Mode mode, std::vector<Entry>& woken) {
  if (mode == Mode::Write) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_locked(woken);
}

void RwCore::schedule(std::vector<Entry>& woken) {
  if (woken.empty()) return;
  auto self = shared_from_this();
  for (auto& e : woken) {
    e.waiter->post([self, mode = e.mode, w = e.waiter] { self->deliver(mode, w); });
  }
}

void RwCore::deliver(Mode mode, const std::shared_ptr<LockWaiter>& w) {
  std::vector<Entry> woken;
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    w->phase = WaitPhase::Done;
    aborted = w->cancelled;
    // Returning the grant can admit the waiters behind it, which are scheduled like any others.
    if (aborted) release_locked(mode, woken);
  }
  schedule(woken);
  if (aborted) {
    w->complete_aborted();
  } else {
    w->complete({}, shared_from_this());
  }
}

}  // namespace kestrune::platform::detail
