#pragma once

// Assembling the service: the storage dispatchers, the shared state, the route
// table and the middleware stack around it. main() runs these in its start-up
// order; tests build the very same application in-process.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app_state.hpp"
#include "cli.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/router.hpp"
#include "request_id.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrune::platform::http {
struct ServerOptions;
class RequestCounts;
}  // namespace kestrune::platform::http

namespace kestrune::app {

struct Dispatchers {
  storage::ClientDispatcher client;
  storage::ServerDispatcher server;
};

// Starts the client-record dispatcher, then the server-record one, with the
// configured tag limits, buffer lengths, idle timeouts and channel sizes.
// With the ops listener enabled, they publish their tags for its metrics.
Dispatchers spawn_dispatchers(const boost::asio::any_io_executor& executor,
                              const cli::RuntimeConfig& config);

// The contexts the API server places connections on in turn, given the
// workers' contexts with the one that runs the storage tasks first: that one
// once, every other one twice. Every report passes through the storage tasks,
// so a worker that runs them and an equal share of connections would have
// the most work of all while the others wait for it.
std::vector<boost::asio::io_context*> connection_contexts(
    const std::vector<boost::asio::io_context*>& workers);

// The shared state over both dispatchers and the settings the endpoints read.
SharedAppState make_app_state(Dispatchers dispatchers, const cli::RuntimeConfig& config);

// The route table; /api/v1/dump only when the dump endpoint is enabled, the
// dashboard only when it is.
platform::http::Router build_routes(const SharedAppState& state);

// Its route patterns, for counting requests.
std::vector<std::string> route_patterns(bool dump_enabled, bool ui_enabled);

// The middleware around every route and the not-found fallback, from the
// outside in: request counting (with `counts`), time-out (when configured),
// request ids, authentication, tracing, the 1024-byte body limit.
platform::http::Handler build_stack(
    platform::http::Router router, const cli::RuntimeConfig& config,
    std::shared_ptr<RequestIdCounter> request_ids,
    std::shared_ptr<platform::http::RequestCounts> counts = nullptr);

// The HTTP server's own limits. With a request time-out, a request head must
// also arrive within it once begun, and an answer that the client takes
// nothing of for that long is abandoned: the time-out bounds every request,
// not only the handler's part.
platform::http::ServerOptions server_options(const cli::RuntimeConfig& config);

// build_stack(build_routes(state), ...): what the HTTP server serves.
platform::http::Handler build_app(const SharedAppState& state, const cli::RuntimeConfig& config,
                                  std::shared_ptr<RequestIdCounter> request_ids);

}  // namespace kestrune::app
