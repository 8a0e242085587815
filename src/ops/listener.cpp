/*
 * Runs the ops HTTP listener. The constructor creates the request counters for the api, mcp and
 * ops listeners; bind wires the app state's boards and counters, those request counters and the
 * readiness flag into an ops router, then binds it; start serves and stop shuts down. start needs
 * a successful bind, since it uses the server that bind creates.
 */
#include "ops/listener.hpp"

#include <sstream>
#include <utility>

#include "app.hpp"
#include "mcp_server/server.hpp"
#include "platform/http/middleware.hpp"

namespace kestrune::ops {

namespace http = platform::http;

OpsListener::OpsListener(boost::asio::io_context& ioc, const cli::RuntimeConfig& config)
    : ioc_(ioc),
      config_(config),
      api_(std::make_shared<http::RequestCounts>(
          "api", app::route_patterns(config.dump_enabled, config.ui_enabled))),
      mcp_(std::make_shared<http::RequestCounts>("mcp", mcp_server::route_patterns())),
      ops_(std::make_shared<http::RequestCounts>("ops", ops_routes())) {}

platform::Result<void> OpsListener::bind(const SharedAppState& state) {
  auto ops_state = std::make_shared<OpsState>();
  ops_state->sources.clients = state->client_dispatcher.board();
  ops_state->sources.servers = state->server_dispatcher.board();
  ops_state->sources.listeners = {api_, mcp_, ops_};
  ops_state->sources.counters = state->counters;
  ops_state->sources.stale_after = std::chrono::seconds(config_.ops_stale_after_secs);
  ops_state->reader_secret = config_.caudrel_secret;
  ops_state->readiness = readiness_;
  // The router is wrapped in the ops counter, so requests to this listener are counted alongside
  // those of the api and mcp listeners.
  http::Handler handler =
      http::count_requests_layer(ops_)(build_ops_router(std::move(ops_state)).handler());
  server_.emplace(ioc_, std::move(handler), app::server_options(config_));
  const auto& address = *config_.ops_addr;
  if (auto bound = server_->bind(address); !bound) {
    // Dropping the server on failure leaves stop() with nothing to shut down.
    server_.reset();
    std::ostringstream text;
    text << address;
    return platform::failure(cli::cannot_bind_message(text.str(), bound.error().value()));
  }
  return {};
}

platform::JoinHandle<void> OpsListener::start() {
  return platform::spawn(ioc_.get_executor(), server_->serve());
}

void OpsListener::stop() {
  if (server_) server_->shutdown();
}

}  // namespace kestrune::ops
