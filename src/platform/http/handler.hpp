#pragma once

// Handlers and layers. A handler turns a request into a response; a layer is a
// plain function that wraps a handler and returns a handler, so layers compose
// around routes and the not-found fallback alike.

#include <functional>
#include <initializer_list>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kestrune::platform::http {

// The request outlives the returned awaitable; a handler that keeps anything of
// it beyond that (a streaming body) copies it. So does the handler itself: its
// caller keeps it alive until the answer is ready, so a layer's coroutine may
// refer to the handler it wraps.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Layer = std::function<Handler(Handler)>;

// Wraps `inner` in `layers`, the first given innermost:
// with_layers(h, {a, b}) == b(a(h)).
inline Handler with_layers(Handler inner, std::initializer_list<Layer> layers) {
  for (const auto& layer : layers) inner = layer(std::move(inner));
  return inner;
}

}  // namespace kestrune::platform::http
