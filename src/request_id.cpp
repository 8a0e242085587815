/*
 * Issues request ids from a shared atomic counter. The layer wraps a handler so that each call
 * takes the next counter value, formats it as ten hex digits, opens a DEBUG span named by it,
 * awaits the inner handler and puts the id on the response.
 */
#include "request_id.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "platform/cancellation.hpp"
#include "platform/log.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kTarget = "kestrune";
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << 40) - 1;

}  // namespace

std::uint64_t request_id_seed() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock that reads before the epoch seeds zero instead of wrapping the negative count.
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms) & kIdMask;
}

std::string format_request_id(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Digits fill from the right, lowest nibble first. For example, 0x1234 gives "0000001234".
  std::string id(10, '0');
  value &= kIdMask;
  for (int i = 9; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return id;
}

platform::http::Handler RequestIdLayer::operator()(platform::http::Handler inner) const {
  return [counter = counter_, inner = std::move(inner)](
             platform::http::Request& request) -> boost::asio::awaitable<platform::http::Response> {
    // Relaxed ordering is enough because only the uniqueness of the fetch_add results is used.
    const std::string id = format_request_id(counter->fetch_add(1, std::memory_order_relaxed));
    auto span = log::enter_span(log::Level::Debug, kTarget, "request", {{"req", id}});
    KLOG_DEBUG(kTarget, "Request started", {"method", request.method()}, {"path", request.path()});
    auto response = co_await inner(request);
    // What a cut chain returned is not the request's answer (see the time-out).
    platform::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    KLOG_DEBUG(kTarget, "Request completed", {"status", response.status()});
    // The header is set only after the cancellation check, so a cancelled chain never gets an id
    // stamped on it.
    response.set_header("x-request-id", id);
    co_return response;
  };
}

}  // namespace kestrune
