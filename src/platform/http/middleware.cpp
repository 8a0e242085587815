#include "platform/http/middleware.hpp"

#include <exception>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/cancellation.hpp"
#include "platform/http/detail.hpp"
#include "platform/log.hpp"

namespace kestrune::platform::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view trace_target = "kestrune::http";

// A layer's closure owns its inner handler (by shared pointer, so the closure
// copies cheaply); the coroutines refer to it. Like every handler, a layer is
// kept alive by its caller until the answer is ready, which keeps the inner
// handler alive too, without a reference count touched on every request by
// every worker thread.

// A received request is limited by its connection's clock, which cancels the
// inner chain's pending wait when the limit passes; the answer is then 503.
// A request made in code has no clock: its inner chain runs as a child task
// bound to a cancellation signal that a timer fires, and an outer
// cancellation is forwarded to it.
struct TimeoutState {
  asio::cancellation_signal signal;
  bool fired = false;
};

Response timed_out(Request& req) {
  detail::RequestAccess::abandon_unread_body(req);
  return Response(503);
}

asio::awaitable<Response> run_with_timeout(const Handler& inner, Request& req,
                                           std::chrono::steady_clock::duration timeout) {
  if (auto* clock = detail::RequestAccess::clock(req)) {
    clock->arm(timeout);
    std::exception_ptr error;
    Response response;
    try {
      response = co_await inner(req);
    } catch (...) {
      error = std::current_exception();
    }
    if (clock->disarm()) {
      // The cancellation was the clock's: later waits of the connection go on.
      co_await asio::this_coro::reset_cancellation_state();
      co_return timed_out(req);
    }
    if (error) std::rethrow_exception(error);
    co_return response;
  }
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<TimeoutState>();
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    state->fired = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([state](asio::cancellation_type type) { state->signal.emit(type); });
  }
  auto [error, response] = co_await asio::co_spawn(
      ex, inner(req),
      asio::bind_cancellation_slot(state->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (outer.is_connected()) outer.clear();
  timer.cancel();
  if (state->fired) co_return timed_out(req);
  if (error) std::rethrow_exception(error);
  co_return std::move(response);
}

std::string format_latency(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return std::to_string(ms) + " ms";
}

asio::awaitable<Response> run_traced(const Handler& inner, Request& req) {
  using log::Level;
  auto span = log::enter_span(
      Level::Debug, trace_target, "request",
      {{"method", req.method()}, {"uri", req.target()}, {"version", req.version()}});
  const auto start = std::chrono::steady_clock::now();
  KLOG_DEBUG(trace_target, "started processing request");
  Response res = co_await inner(req);
  // What a cut chain returned is not the request's answer.
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  const int status = res.status();
  const bool failed = status >= 500 && status <= 599;
  const bool debug = log::enabled(Level::Debug, trace_target);
  if (debug || (failed && log::enabled(Level::Error, trace_target))) {
    const std::string latency = format_latency(start);
    if (debug) {
      log::write_event(Level::Debug, trace_target, "finished processing request",
                       {{"latency", latency}, {"status", status}});
    }
    if (failed) {
      std::string classification = "Status code: " + std::to_string(status) + " ";
      auto reason = reason_phrase(status);
      classification += reason.empty() ? std::string_view("<unknown status code>") : reason;
      KLOG_ERROR(trace_target, "response failed", {"classification", classification},
                 {"latency", latency});
    }
  }
  co_return res;
}

asio::awaitable<Response> run_counted(const Handler& inner, Request& req, RequestCounts& counts) {
  const std::size_t route = counts.route_of(req.path());
  std::exception_ptr error;
  Response res;
  try {
    res = co_await inner(req);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) counts.count(route, req.method(), 500);
    std::rethrow_exception(error);
  }
  counts.count(route, req.method(), res.status());
  co_return res;
}

}  // namespace

Layer count_requests_layer(std::shared_ptr<RequestCounts> counts) {
  return [counts = std::move(counts)](Handler inner) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [shared, counts](Request& req) { return run_counted(*shared, req, *counts); };
  };
}

Layer timeout_layer(std::chrono::steady_clock::duration timeout) {
  return [timeout](Handler inner) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [shared, timeout](Request& req) { return run_with_timeout(*shared, req, timeout); };
  };
}

Layer trace_layer() {
  return [](Handler inner) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [shared](Request& req) { return run_traced(*shared, req); };
  };
}

Layer body_limit_layer(std::size_t limit) {
  return [limit](Handler inner) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [shared, limit](Request& req) {
      req.set_body_limit(limit);
      return (*shared)(req);
    };
  };
}

}  // namespace kestrune::platform::http
