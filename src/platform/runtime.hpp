#pragma once

// The asynchronous runtime: one io_context per worker thread, and tasks
// (coroutines) with join handles that can be awaited or aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/detail/waiter.hpp"

namespace kestrune::platform {

enum class JoinStatus { Completed, Failed, Aborted };

// How a task ended. `Aborted` covers a task that ended by an exception after
// abort() was requested, and a task that was never run to its end.
template <class T>
struct JoinResult {
  JoinStatus status = JoinStatus::Aborted;
  std::optional<T> value;    // set when Completed
  std::exception_ptr error;  // set when Failed

  bool completed() const { return status == JoinStatus::Completed; }
  bool failed() const { return status == JoinStatus::Failed; }
  bool aborted() const { return status == JoinStatus::Aborted; }
};

template <>
struct JoinResult<void> {
  JoinStatus status = JoinStatus::Aborted;
  std::exception_ptr error;

  bool completed() const { return status == JoinStatus::Completed; }
  bool failed() const { return status == JoinStatus::Failed; }
  bool aborted() const { return status == JoinStatus::Aborted; }
};

namespace detail {

// The part of a task's shared state that does not depend on its result type.
class JoinCore : public std::enable_shared_from_this<JoinCore> {
 public:
  explicit JoinCore(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  virtual ~JoinCore() = default;

  bool finished() const;
  bool abort_requested() const;
  // Emits terminal cancellation on the task, from the task's own executor.
  void abort();

  // The slot co_spawn forwards to the task's cancellation state.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Completes once the task has finished.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<JoinCore> self) {
          self->start_wait(make_waiter<>(std::move(handler)));
        },
        token, shared_from_this());
  }

  void cancel(const std::shared_ptr<Waiter<>>& w);

 protected:
  void mark_finished();

 private:
  void start_wait(std::shared_ptr<Waiter<>> w);
  void schedule(std::vector<std::shared_ptr<Waiter<>>>& wakes);
  void deliver(const std::shared_ptr<Waiter<>>& w);

  mutable std::mutex mu_;
  boost::asio::any_io_executor executor_;    // the task's; released once it finished
  boost::asio::cancellation_signal signal_;  // emitted only on executor_
  bool finished_ = false;
  bool abort_requested_ = false;
  std::vector<std::shared_ptr<Waiter<>>> waiters_;
};

template <class T>
class JoinState final : public JoinCore {
 public:
  using JoinCore::JoinCore;

  // The first call wins.
  void finish(JoinResult<T> result) {
    {
      std::lock_guard lock(result_mu_);
      if (result_) return;
      result_.emplace(std::move(result));
    }
    mark_finished();
  }

  JoinResult<T> take_result() {
    std::lock_guard lock(result_mu_);
    if (!result_ || taken_) throw std::logic_error("task result already taken by another join");
    taken_ = true;
    return std::move(*result_);
  }

 private:
  std::mutex result_mu_;
  std::optional<JoinResult<T>> result_;
  bool taken_ = false;
};

// Records Aborted when the task's frame is destroyed before it finished, as
// when its io_context is destroyed with the task still pending. It is a
// parameter of run_task, not a local, so that it also fires for a frame that
// never started.
template <class T>
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  AbandonGuard(AbandonGuard&&) noexcept = default;
  AbandonGuard& operator=(AbandonGuard&&) = delete;
  ~AbandonGuard() {
    if (state_) state_->finish(JoinResult<T>{});
  }
  JoinState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task, AbandonGuard<T> guard) {
  auto& state = guard.state();
  if (state.abort_requested()) co_return;
  try {
    JoinResult<T> result;
    result.status = JoinStatus::Completed;
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      result.value.emplace(co_await std::move(task));
    }
    state.finish(std::move(result));
  } catch (...) {
    JoinResult<T> result{};
    if (!state.abort_requested()) {
      result.status = JoinStatus::Failed;
      result.error = std::current_exception();
    }
    state.finish(std::move(result));
  }
}

// The co_spawn completion: run_task records everything itself. It carries the
// cancellation slot so that abort() reaches the task's cancellation state, and
// it keeps the signal alive while the task runs.
struct TaskCompletion {
  using cancellation_slot_type = boost::asio::cancellation_slot;

  std::shared_ptr<JoinCore> core;

  cancellation_slot_type get_cancellation_slot() const noexcept { return core->slot(); }
  void operator()(std::exception_ptr) const {}
};

template <class T>
boost::asio::awaitable<JoinResult<T>> join_task(std::shared_ptr<JoinState<T>> state) {
  if (!state) throw std::logic_error("join on an empty JoinHandle");
  co_await state->async_wait(boost::asio::use_awaitable);
  co_return state->take_result();
}

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> main, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(main));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Handle to a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task to end, from any coroutine. The result is handed out
  // once: a second join throws std::logic_error. Cancelling the join leaves
  // the task running and the result in place.
  boost::asio::awaitable<JoinResult<T>> join() { return detail::join_task(state_); }

  // Requests terminal cancellation: the task's pending wait (channel, timer,
  // oneshot, lock, join) ends with operation_aborted. Safe from any thread;
  // a no-op once the task has finished. The task's cancellation state stays
  // cancelled, so its later waits fail too unless it resets that state
  // (this_coro::reset_cancellation_state) to clean up.
  void abort() {
    if (state_) state_->abort();
  }

  // True once the task has ended; also true for an empty handle.
  bool is_finished() const { return !state_ || state_->finished(); }

  // False for a default-constructed or moved-from handle.
  bool valid() const { return state_ != nullptr; }

 private:
  template <class Executor, class U>
  friend JoinHandle<U> spawn_on(const Executor& ex, boost::asio::awaitable<U> task);

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::JoinState<T>> state_;
};

// Runs `task` on exactly the executor given, without adding a strand: the
// executor must serialise the task's activations itself (a strand, a wrapper
// around one, or the executor of a context that one thread runs), since
// abort() is delivered through it.
template <class Executor, class T>
JoinHandle<T> spawn_on(const Executor& ex, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>(boost::asio::any_io_executor(ex));
  boost::asio::co_spawn(ex, detail::run_task(std::move(task), detail::AbandonGuard<T>(state)),
                        detail::TaskCompletion{state});
  return JoinHandle<T>(std::move(state));
}

// An io_context's executor that counts as outstanding work while it exists.
using TrackedIoExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<boost::asio::io_context::executor_type>(),
    boost::asio::execution::outstanding_work.tracked))>;

// Creates now what `ctx` would otherwise create on its first socket or
// timer: its reactor (an epoll instance, an eventfd and a timerfd) and the
// TCP socket and timer services. Created lazily, they would be made inside
// whichever operation first needs them, such as an accept handing a
// connection to this context, and a failure there (no descriptors left) would
// escape the operation instead of failing it. Throws boost::system::
// system_error when the resources are not to be had. Idempotent.
void prepare_context(boost::asio::io_context& ctx);

// Declares that exactly one thread runs `ctx` (every context of a Runtime
// is): what runs on it is serialised by that thread alone, so tasks spawned
// there need no strand. Only for a context that no other thread will run.
void mark_one_thread(boost::asio::io_context& ctx);
bool runs_on_one_thread(boost::asio::io_context& ctx);

// Runs `task` on `ex`, serialised: on a context marked as run by one thread
// directly, otherwise on a strand of its own. Over an io_context the strand
// wraps the io_context's own executor: a strand over the type-erased one
// would query it (and allocate) on every submission.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto on_context = [&](const TrackedIoExecutor& io) {
    if (runs_on_one_thread(io.context())) return spawn_on(io, std::move(task));
    return spawn_on(boost::asio::make_strand(io), std::move(task));
  };
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    return on_context(boost::asio::prefer(*io, boost::asio::execution::outstanding_work.tracked));
  }
  if (const auto* io = ex.target<TrackedIoExecutor>()) return on_context(*io);
  return spawn_on(boost::asio::make_strand(ex), std::move(task));
}

// One io_context per worker thread, each run by that thread alone: work
// placed on a context stays on its thread, so a connection and the tasks it
// talks to on the same context hand over without waking another thread, and
// no scheduler queue is shared between threads. Work moves between contexts
// only through channels and posts. Context 0 is the primary one.
//
// An exception that escapes a handler reaches the worker that ran it. The
// worker logs it at ERROR (target "kestrune::runtime") and goes on serving
// its context: the damage is the one task whose handler threw, which is
// destroyed unfinished. A task started with spawn() then reports Aborted to
// its join handle, and whoever owns the task decides whether the process can
// go on without it (a listener whose accept loop is lost makes serve() fail;
// a main task lost this way makes block_on() throw). Losing a worker instead
// would leave every task on its context unserved for good.
class Runtime {
 public:
  // `threads` == 0 means one per CPU the process may use (current_cpu_budget,
  // at least one). Every
  // context is prepared (prepare_context) before any worker starts; throws
  // boost::system::system_error when that fails.
  explicit Runtime(std::size_t threads = 0);
  // Stops the contexts and joins the workers; pending tasks are destroyed
  // without running further. Must not be called from a worker thread.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The primary context.
  boost::asio::io_context& context() noexcept { return *contexts_.front(); }
  boost::asio::any_io_executor executor() noexcept { return context().get_executor(); }
  // Every context, one per worker; the primary first.
  const std::vector<boost::asio::io_context*>& contexts() const noexcept { return views_; }
  std::size_t thread_count() const noexcept { return workers_.size(); }

  // Runs `main` on the primary context and blocks the calling thread until it
  // ends, returning its value or rethrowing its exception. Must not be called
  // from a worker thread, which would wait on itself.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    if (in_worker_thread()) throw std::logic_error("Runtime::block_on called from a worker thread");
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(context()),
                          detail::fulfil(std::move(main), std::move(promise)),
                          boost::asio::detached);
    try {
      return future.get();
    } catch (const std::future_error& e) {
      // The task was destroyed unfinished: an exception escaped one of its
      // handlers (logged by the worker that caught it).
      if (e.code() != std::future_errc::broken_promise) throw;
      throw std::runtime_error("the main task was lost before it finished");
    }
  }

  // Runs `task` on the contexts in turn, so that independent tasks spread
  // over the workers.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return platform::spawn(next_context().get_executor(), std::move(task));
  }

  // The contexts in turn (safe from any thread).
  boost::asio::io_context& next_context() noexcept;

 private:
  bool in_worker_thread() const noexcept;
  void run_worker(boost::asio::io_context& ctx);

  // An io_context whose pending handlers can be destroyed ahead of its own
  // destruction.
  struct WorkerContext : boost::asio::io_context {
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
  };

  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<boost::asio::io_context*> views_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace kestrune::platform
