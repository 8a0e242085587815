#pragma once

// A single-threaded io_context driven by hand. settle() runs everything that
// is ready and returns, so a test can see a task parked in a wait before it
// acts, with no sleeps and no timing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/runtime.hpp"

namespace kestrune::platform::testing {

class Loop {
 public:
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  void settle() {
    ctx_.restart();
    ctx_.poll();
  }

  // Spawns `task` on its own strand and runs it as far as it goes.
  template <class T>
  JoinHandle<T> start(boost::asio::awaitable<T> task) {
    auto handle = spawn(executor(), std::move(task));
    settle();
    return handle;
  }

  // The result of a task that has already finished.
  template <class T>
  JoinResult<T> result(JoinHandle<T>& handle) {
    std::optional<JoinResult<T>> out;
    boost::asio::co_spawn(ctx_, handle.join(), [&out](std::exception_ptr e, JoinResult<T> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    settle();
    if (!out) throw std::logic_error("task has not finished");
    return std::move(*out);
  }

  // The value of a task that has already completed.
  template <class T>
  T value(JoinHandle<T>& handle) {
    auto r = result(handle);
    if (!r.completed()) throw std::logic_error("task did not complete");
    return std::move(*r.value);
  }

 private:
  boost::asio::io_context ctx_;
};

}  // namespace kestrune::platform::testing
