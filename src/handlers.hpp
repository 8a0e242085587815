#pragma once

// HTTP endpoints: each adapts a request to a call and a result to a response.

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"

namespace kestrune::handlers {

namespace http = platform::http;

// GET /health: always 200 {"status":"ok","version":"1.2.0-<commit>"}.
boost::asio::awaitable<http::Response> health(http::Request& request);

}  // namespace kestrune::handlers
