#pragma once

// The one shared application state: immutable after start-up, shared by
// reference counting among the router, every request and the MCP server.
// Releasing the last reference releases the storage handles inside it, which
// is how shutdown ends the storage tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ops/counters.hpp"
#include "storage/dispatcher.hpp"

namespace kestrune {

struct AppState {
  storage::ClientDispatcher client_dispatcher;
  storage::ServerDispatcher server_dispatcher;
  std::uint64_t retry_after_secs = 0;
  std::size_t max_query_limit = 0;
  bool dump_enabled = false;
  std::optional<std::string> mcp_secret;
  bool ui_enabled = false;  // the dashboard under /ui/
  // What the front ends count for the metrics (never null).
  std::shared_ptr<ops::Counters> counters = std::make_shared<ops::Counters>();
};

using SharedAppState = std::shared_ptr<const AppState>;

}  // namespace kestrune
