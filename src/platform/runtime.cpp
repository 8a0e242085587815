#include "platform/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "platform/cpu_budget.hpp"
#include "platform/log.hpp"

namespace kestrune::platform {

namespace {
constexpr std::string_view log_target = "kestrune::runtime";
}  // namespace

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

namespace {

// Present in a context that mark_one_thread() was called on.
class OneThreadMark : public boost::asio::execution_context::service {
 public:
  using key_type = OneThreadMark;
  static inline boost::asio::execution_context::id id;
  explicit OneThreadMark(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

}  // namespace

void prepare_context(boost::asio::io_context& ctx) {
  // Constructing each object makes its service, and the services make the
  // reactor; all of them stay with the context once the objects are gone.
  boost::asio::steady_timer timer(ctx);
  boost::asio::ip::tcp::socket socket(ctx);
  boost::asio::ip::tcp::acceptor acceptor(ctx);
}

void mark_one_thread(boost::asio::io_context& ctx) {
  if (!boost::asio::has_service<OneThreadMark>(ctx)) boost::asio::make_service<OneThreadMark>(ctx);
}

bool runs_on_one_thread(boost::asio::io_context& ctx) {
  return boost::asio::has_service<OneThreadMark>(ctx);
}

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = current_cpu_budget().cpus;
  contexts_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Hint 1: each context is run by one thread (posts from others stay safe).
    contexts_.push_back(std::make_unique<WorkerContext>(1));
    mark_one_thread(*contexts_.back());
    prepare_context(*contexts_.back());
    views_.push_back(contexts_.back().get());
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  workers_.reserve(threads);
  for (auto* ctx : views_) workers_.emplace_back([this, ctx] { run_worker(*ctx); });
}

Runtime::~Runtime() {
  work_.clear();
  for (auto* ctx : views_) ctx->stop();
  for (auto& worker : workers_) worker.join();
  // Pending handlers are destroyed context by context. Destroying one may
  // release objects of another context, or post to it (a channel closing
  // wakes its receiver): every context is shut down (its handlers destroyed)
  // before any is destroyed, and a second round destroys what the first one
  // posted into contexts already shut down.
  for (int round = 0; round < 2; ++round) {
    for (auto& ctx : contexts_) ctx->shutdown();
  }
  views_.clear();
  contexts_.clear();
}

boost::asio::io_context& Runtime::next_context() noexcept {
  return *views_[next_.fetch_add(1, std::memory_order_relaxed) % views_.size()];
}

bool Runtime::in_worker_thread() const noexcept {
  for (auto* ctx : views_) {
    if (ctx->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

void Runtime::run_worker(boost::asio::io_context& ctx) {
  // See the class comment: report, and keep serving the context.
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      KLOG_ERROR(log_target, "uncaught exception in a runtime worker", {"error", e.what()});
    } catch (...) {
      KLOG_ERROR(log_target, "uncaught exception in a runtime worker", {"error", "unknown"});
    }
  }
}

}  // namespace kestrune::platform
