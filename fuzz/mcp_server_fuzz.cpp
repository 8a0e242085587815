// The MCP listener's request path: raw bytes on a fresh loopback connection to
// the MCP route table (both transports, the credential gate and the Origin
// guard of a loopback listener), with an MCP secret configured.

#include <memory>
#include <string>

#include "app_state.hpp"
#include "fuzz_support.hpp"
#include "loopback_server.hpp"
#include "mcp_server/server.hpp"

namespace {

kestrune::platform::http::Handler build_stack() {
  auto app = std::make_shared<kestrune::AppState>();
  app->retry_after_secs = 5;
  app->max_query_limit = 1000;
  app->dump_enabled = true;
  app->mcp_secret = "s3cret";  // mcp:s3cret is "Basic bWNwOnMzY3JldA=="
  auto state = kestrune::mcp_server::McpServerState::create(std::move(app), false);
  state.check_origin = true;
  return kestrune::mcp_server::build_router(state).handler();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server =
      new kestrune::fuzz::LoopbackServer(build_stack(), kestrune::log::Format::Pretty);
  const std::string reply = server->exchange(kestrune::fuzz::as_text(data, size));
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1."));
  return 0;
}
