#pragma once

// The framework's own layers.

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/http/request_counts.hpp"

namespace kestrune::platform::http {

// Limits the inner chain to `timeout`. When it passes, the inner work is
// cancelled (Asio per-operation cancellation, so every wait inside it ends) and
// the client gets 503 with an empty body and no header of its own. A received
// request is timed by its connection's clock; one made in code by a timer of
// its own. A request
// body that was not completely read by then is not drained: the connection
// closes after the 503.
Layer timeout_layer(std::chrono::steady_clock::duration timeout);

// Tracing of every request, target "kestrune::http": a DEBUG span "request"
// (method, uri, version), DEBUG "started processing request", DEBUG "finished
// processing request" (latency "N ms", status) and, for a 5xx answer, ERROR
// "response failed" (classification "Status code: 503 Service Unavailable",
// latency). A request cut off by an outer time-out logs only the start.
Layer trace_layer();

// The limit read_body() applies beneath this layer; a longer body gets 413
// "Failed to buffer the request body: length limit exceeded".
Layer body_limit_layer(std::size_t limit);

// Counts every answer of the handler it wraps in `counts`, by the request's
// route, method and the answer's status; an answer that failed (an
// exception) counts as the 500 the connection sends instead, a request cut
// by an abort not at all. Outermost, it counts what the other layers answer
// too (401, 413, the time-out's 503).
Layer count_requests_layer(std::shared_ptr<RequestCounts> counts);

}  // namespace kestrune::platform::http
