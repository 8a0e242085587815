// The MCP listener's request path: raw bytes on a fresh loopback connection to
// the MCP route table (both transports, the credential gate and the Origin
// guard of a loopback listener), with an MCP secret configured. The tools
// reach real storage, small and tag-limited, whose tasks run on the fuzzing
// thread with the server.

#include <memory>
#include <string>

#include "app_state.hpp"
#include "fuzz_support.hpp"
#include "loopback_server.hpp"
#include "mcp_server/server.hpp"

namespace {

kestrune::platform::http::Handler build_stack(const boost::asio::any_io_executor& ex) {
  using namespace kestrune::storage;
  // mcp:s3cret is "Basic bWNwOnMzY3JldA=="
  auto app = std::make_shared<kestrune::AppState>(kestrune::AppState{
      ClientDispatcher::spawn(ex, 4, 64, 0, 64, 16), ServerDispatcher::spawn(ex, 4, 64, 0, 64, 16),
      5, 1000, true, std::string("s3cret")});
  auto state = kestrune::mcp_server::McpServerState::create(std::move(app), true);
  state.check_origin = true;
  return kestrune::mcp_server::build_router(state).handler();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server =
      new kestrune::fuzz::LoopbackServer(build_stack, kestrune::log::Format::Pretty);
  const std::string reply = server->exchange(kestrune::fuzz::as_text(data, size));
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1."));
  return 0;
}
