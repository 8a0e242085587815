/*
 * Assembles the running service in steps that main() and in-process tests take in order.
 * spawn_dispatchers starts the client and server storage dispatchers, make_app_state moves them
 * with the endpoint settings into one immutable shared AppState, build_routes binds every
 * state-taking handler to that state, and build_stack wraps the router in the middleware layers.
 * build_app joins the last two steps. route_patterns builds the same table over a null state only
 * to read its patterns, so both always agree on which routes exist.
 */
#include "app.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "auth.hpp"
#include "handlers.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "ui/routes.hpp"

namespace kestrune::app {

namespace http = platform::http;

namespace {

// The log target under which this file's start-up lines are written.
constexpr std::string_view target = "kestrune";

// Bodies are read whole only by the collect endpoint; a payload never needs more.
constexpr std::size_t body_limit = 1024;

using StateHandler = boost::asio::awaitable<http::Response> (*)(SharedAppState, http::Request&);

// Every invocation holds its own reference to the state.
http::Handler with_state(StateHandler handler, const SharedAppState& state) {
  // The lambda holds its own copy of the shared pointer, so the state lives at least as long as
  // any copy of the route handler, and each call passes the handler yet another copy by value.
  return [handler, state](http::Request& request) { return handler(state, request); };
}

}  // namespace

Dispatchers spawn_dispatchers(const boost::asio::any_io_executor& executor,
                              const cli::RuntimeConfig& config) {
  // The dispatchers publish their tags only when an ops listener is configured.
  const bool publish = config.ops_addr.has_value();
  auto client = storage::ClientDispatcher::spawn(
      executor, config.client_count, config.client_buffer_length, config.client_idle_timeout,
      config.handler_channel_size, config.actor_channel_size, publish);
  auto server = storage::ServerDispatcher::spawn(
      executor, config.server_count, config.server_buffer_length, config.server_idle_timeout,
      config.handler_channel_size, config.actor_channel_size, publish);
  return Dispatchers{std::move(client), std::move(server)};
}

std::vector<boost::asio::io_context*> connection_contexts(
    const std::vector<boost::asio::io_context*>& workers) {
  std::vector<boost::asio::io_context*> contexts(workers);
  // Example: workers {A, B, C} give {A, B, C, B, C}; a single worker gives {A}, and an empty list
  // stays empty.
  if (workers.size() > 1) contexts.insert(contexts.end(), workers.begin() + 1, workers.end());
  return contexts;
}

SharedAppState make_app_state(Dispatchers dispatchers, const cli::RuntimeConfig& config) {
  // Aggregate initialisation in member order; counters is not listed, so each state gets a fresh
  // Counters from its default member initialiser.
  return std::make_shared<const AppState>(AppState{
      std::move(dispatchers.client), std::move(dispatchers.server), config.retry_after_secs,
      config.max_query_limit, config.dump_enabled, config.mcp_secret, config.ui_enabled});
}

namespace {

// The routes over `state` (which the handlers take with every request).
http::Router route_table(const SharedAppState& state, bool dump_enabled, bool ui_enabled) {
  http::Router router;
  router.get("/health", handlers::health);
  router.post("/api/v1/collect", with_state(handlers::collect, state));
  router.get("/api/v1/tags", with_state(handlers::list_tags, state));
  router.get("/api/v1/latest", with_state(handlers::get_latest, state));
  router.get("/api/v1/oldest", with_state(handlers::get_oldest, state));
  router.get("/api/v1/sequence", with_state(handlers::get_sequence, state));
  router.get("/api/v1/status", with_state(handlers::get_status, state));
  router.get("/api/v1/range", with_state(handlers::get_range, state));
  router.get("/api/v1/changes", with_state(handlers::get_changes, state));
  if (dump_enabled) router.get("/api/v1/dump", with_state(handlers::dump_tag, state));
  router.get("/api/v1/series", with_state(handlers::get_series, state));
  router.get("/api/v1/overview", with_state(handlers::get_overview, state));
  if (ui_enabled) ui::add_routes(router);
  return router;
}

}  // namespace

http::Router build_routes(const SharedAppState& state) {
  if (!state->dump_enabled) {
    KLOG_INFO(target, "Dump endpoint disabled (set endpoints.dump=true to enable)");
  }
  if (!state->ui_enabled) {
    KLOG_INFO(target, "Dashboard disabled (set endpoints.ui=true to enable)");
  }
  return route_table(state, state->dump_enabled, state->ui_enabled);
}

std::vector<std::string> route_patterns(bool dump_enabled, bool ui_enabled) {
  // The null state is never dereferenced: the handlers that capture it are built but never called,
  // and only the patterns are read.
  return route_table(nullptr, dump_enabled, ui_enabled).patterns();
}

http::Handler build_stack(http::Router router, const cli::RuntimeConfig& config,
                          std::shared_ptr<RequestIdCounter> request_ids,
                          std::shared_ptr<http::RequestCounts> counts) {
  // Each layer wraps the handler built so far, so the last one applied runs first on a request; a
  // request refused by authentication never reaches tracing or the body limit.
  http::Handler handler = router.handler();
  handler = http::body_limit_layer(body_limit)(std::move(handler));
  handler = http::trace_layer()(std::move(handler));
  handler = auth::AuthLayer({config.pingrove_secret, config.caudrel_secret, config.mcp_secret})(
      std::move(handler));
  handler = RequestIdLayer(std::move(request_ids))(std::move(handler));
  // Zero switches the time-out off entirely, here and in server_options.
  if (config.request_timeout_secs > 0) {
    KLOG_DEBUG(target, "Request timeout enabled",
               {"request_timeout_secs", config.request_timeout_secs});
    handler =
        http::timeout_layer(std::chrono::seconds(config.request_timeout_secs))(std::move(handler));
  } else {
    KLOG_DEBUG(target, "Request timeout disabled (set to 0)");
  }
  if (counts) handler = http::count_requests_layer(std::move(counts))(std::move(handler));
  return handler;
}

http::ServerOptions server_options(const cli::RuntimeConfig& config) {
  http::ServerOptions options;
  if (config.request_timeout_secs > 0) {
    options.head_timeout = std::chrono::seconds(config.request_timeout_secs);
    options.send_timeout = std::chrono::seconds(config.request_timeout_secs);
  }
  return options;
}

http::Handler build_app(const SharedAppState& state, const cli::RuntimeConfig& config,
                        std::shared_ptr<RequestIdCounter> request_ids) {
  return build_stack(build_routes(state), config, std::move(request_ids));
}

}  // namespace kestrune::app
