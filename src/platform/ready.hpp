#pragma once

// An awaitable of a value already at hand: for a function that returns
// another coroutine's awaitable in the usual case and has its answer at once
// in the others, without being a coroutine itself.

#include <boost/asio/awaitable.hpp>

namespace kestrune::platform {

template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace kestrune::platform
