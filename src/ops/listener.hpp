#pragma once

// The ops listener as the process runs it: the request counts of every
// listener, readiness, and the server on its own address. Built before the
// other listeners (they count into it), bound after the API's listener,
// stopped after the API has drained.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app_state.hpp"
#include "cli.hpp"
#include "ops/server.hpp"
#include "platform/http/request_counts.hpp"
#include "platform/http/server.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace kestrune::ops {

class OpsListener {
 public:
  // `config.ops_addr` must be set. Nothing is bound yet.
  OpsListener(boost::asio::io_context& ioc, const cli::RuntimeConfig& config);

  // What the other listeners count their requests into.
  const std::shared_ptr<platform::http::RequestCounts>& api_counts() const { return api_; }
  const std::shared_ptr<platform::http::RequestCounts>& mcp_counts() const { return mcp_; }

  // Binds the listener over the state's storage and counters; the error is
  // the "cannot bind to ..." message.
  platform::Result<void> bind(const SharedAppState& state);
  // Serves until stop(); returns the task.
  platform::JoinHandle<void> start();
  // Stops accepting and closes the connections once their answers are out.
  void stop();

  void set_ready() { readiness_->set_ready(); }
  void set_draining() { readiness_->set_draining(); }

 private:
  boost::asio::io_context& ioc_;
  cli::RuntimeConfig config_;
  std::shared_ptr<Readiness> readiness_ = std::make_shared<Readiness>();
  std::shared_ptr<platform::http::RequestCounts> api_;
  std::shared_ptr<platform::http::RequestCounts> mcp_;
  std::shared_ptr<platform::http::RequestCounts> ops_;
  std::optional<platform::http::Server> server_;
};

}  // namespace kestrune::ops
