#pragma once

// Ending a coroutine whose work was cancelled.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::platform {

// Throws operation_aborted when `state`, a coroutine's cancellation state
// (`co_await boost::asio::this_coro::cancellation_state`), has been
// cancelled. For code that takes a wait's outcome as a value (as_tuple) or
// gets a value back from a chain that was cancelled: the cancellation is not
// an outcome of its own to answer, log or decorate; whoever cancelled (the
// request time-out, an abort) decides what happens instead.
inline void throw_if_cancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace kestrune::platform
