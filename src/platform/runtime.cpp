#include "platform/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>

namespace kestrune::platform {

namespace detail {

bool JoinCore::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool JoinCore::abort_requested() const {
  std::lock_guard lock(mu_);
  return abort_requested_;
}

void JoinCore::abort() {
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    executor = executor_;
  }
  // The signal is not thread-safe: emit it where the task runs, so that it
  // never races the task installing or clearing its cancellation handlers.
  boost::asio::post(executor, [self = shared_from_this()] {
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

void JoinCore::mark_finished() {
  std::vector<std::shared_ptr<Waiter<>>> wakes;
  // Let go of the executor now: a handle may outlive the io_context, and a
  // strand must not.
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    executor.swap(executor_);
    for (auto& w : waiters_) w->phase = WaitPhase::Woken;
    wakes.swap(waiters_);
  }
  schedule(wakes);
}

void JoinCore::start_wait(std::shared_ptr<Waiter<>> w) {
  std::vector<std::shared_ptr<Waiter<>>> wakes;
  {
    std::lock_guard lock(mu_);
    watch_cancellation(w->cancellation_slot(), shared_from_this(), w);
    if (finished_) {
      w->phase = WaitPhase::Woken;
      wakes.push_back(std::move(w));
    } else {
      waiters_.push_back(std::move(w));
    }
  }
  schedule(wakes);
}

void JoinCore::cancel(const std::shared_ptr<Waiter<>>& w) {
  {
    std::lock_guard lock(mu_);
    if (w->phase == WaitPhase::Woken) w->cancelled = true;
    if (w->phase != WaitPhase::Parked) return;
    std::erase(waiters_, w);
    w->phase = WaitPhase::Done;
  }
  w->post([w] { w->complete_aborted(); });
}

void JoinCore::schedule(std::vector<std::shared_ptr<Waiter<>>>& wakes) {
  if (wakes.empty()) return;
  auto self = shared_from_this();
  for (auto& w : wakes) w->post([self, w] { self->deliver(w); });
}

void JoinCore::deliver(const std::shared_ptr<Waiter<>>& w) {
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    w->phase = WaitPhase::Done;
    aborted = w->cancelled;
  }
  if (aborted) {
    w->complete_aborted();
  } else {
    w->complete({});
  }
}

}  // namespace detail

Runtime::Runtime(std::size_t threads) : work_(boost::asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run_worker(); });
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& worker : workers_) worker.join();
}

void Runtime::run_worker() {
  // Tasks report their own failures through their join handles; an exception
  // here comes from a plain handler. Losing a worker to it would shrink the
  // pool for good, so report it and keep serving.
  for (;;) {
    try {
      ctx_.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrune: uncaught exception in a runtime worker: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kestrune: uncaught exception in a runtime worker\n");
    }
  }
}

}  // namespace kestrune::platform
