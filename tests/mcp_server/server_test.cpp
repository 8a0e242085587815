/*
 * Exercises the MCP HTTP server over real sockets and as a child process: the credential gate in
 * front of every route, body size limits, the framework's answers for unknown paths and methods,
 * bind failure reporting and abort behaviour. McpServerFixture starts a server on app, sends
 * requests and captures logs, and every_route supplies one well-formed request per route so the
 * gate is checked on all of them. The SpawnServer tests call spawn_server directly and drive the
 * returned JoinHandle, while the McpProcess tests launch the binary with a generated config and
 * read its JSON log output.
 */
#include "mcp_server/server.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"
#include "support/process.hpp"

namespace kestrune::mcp_server::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::http::testing::Event;
using ::testing::HasSubstr;

// One request per route, each well-formed for its handler.
struct Route {
  const char* method;
  const char* target;
  Headers headers;
  const char* body;
};
// The message route uses a 32-hex session id that was never issued, so these requests only show
// what the gate does before any handler runs.
std::vector<Route> every_route() {
  return {
      {"POST", "/mcp", kStreamableHeaders, R"({"jsonrpc":"2.0","method":"ping","id":1})"},
      {"GET", "/mcp", {}, ""},
      {"DELETE", "/mcp", {}, ""},
      {"GET", "/mcp/sse", {}, ""},
      {"POST", "/mcp/message/0123456789abcdef0123456789abcdef", {}, "{}"},
  };
}

class McpGate : public McpServerFixture {};

// A refused request gets a 401 with a Basic challenge and no content type. The log check ends in a
// closing brace, so the failure line carries no fields after its message.
TEST_F(McpGate, EveryRouteRefusesAMissingCredentialWithTheExact401) {
  app->mcp_secret = kMcpSecret;
  capture_logs = true;
  start();
  for (const auto& r : every_route()) {
    auto res = send(r.method, r.target, r.headers, r.body);
    EXPECT_EQ(res.status, 401) << r.method << " " << r.target;
    EXPECT_EQ(res.body, "Unauthorized");
    EXPECT_EQ(res.header("www-authenticate"), "Basic realm=\"kestrune\"");
    EXPECT_FALSE(res.header("content-type"));
  }
  EXPECT_THAT(stop_and_read_logs(), HasSubstr(R"("message":"MCP auth failed"})"));
}

// With no secret configured, the gate is open and even a malformed credential passes. With one
// set, only the mcp user with that password passes, blanks around the header value are tolerated,
// and other users, a byte outside printable ASCII or a Bearer scheme are refused. An empty secret
// still requires a Basic credential with an empty password.
TEST_F(McpGate, OnlyUserMcpWithTheSecretPasses) {
  struct Case {
    const char* what;
    std::optional<std::string> secret;
    std::optional<std::string> authorization;
    int status;  // on DELETE /mcp, whose handler answers 405
  };
  const Case cases[] = {
      {"open without a secret", std::nullopt, std::nullopt, 405},
      {"open ignores a bogus credential", std::nullopt, "Basic !!!", 405},
      {"mcp credential", kMcpSecret, kMcpCredential, 405},
      {"surrounding blanks", kMcpSecret, "  " + kMcpCredential + "\t", 405},
      {"missing", kMcpSecret, std::nullopt, 401},
      {"probe sender", kMcpSecret, kSenderCredential, 401},
      {"reader", kMcpSecret, kReaderCredential, 401},
      {"wrong password", kMcpSecret, "Basic bWNwOnMzY3JldDI=", 401},  // mcp:s3cret2
      {"byte above 0x7E", kMcpSecret, kMcpCredential + "\x80", 401},
      {"bearer", kMcpSecret, "Bearer s3cret", 401},
      {"empty secret, empty password", std::string(), "Basic bWNwOg==", 405},  // mcp:
  };
  for (const auto& c : cases) {
    // Each case rebuilds the application state and starts a fresh server, and server.reset() stops
    // it before the next case starts.
    app = make_app_state(c.secret);
    start();
    Headers headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    EXPECT_EQ(send("DELETE", "/mcp", headers).status, c.status) << c.what;
    server.reset();
  }
}

// The 413 is sent without any Authorization header, so the size limit is applied before the gate.
// A body of exactly kMaxBodyBytes is buffered and then refused with 401.
TEST_F(McpGate, OversizedBodiesGet413BeforeTheCredentialCheck) {
  app->mcp_secret = kMcpSecret;
  start();
  const std::string too_long(kMaxBodyBytes + 1, 'x');
  for (const char* target : {"/mcp/message/0123456789abcdef0123456789abcdef", "/mcp"}) {
    auto res = send("POST", target, {}, too_long);
    EXPECT_EQ(res.status, 413) << target;
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    // At the limit the body is taken and the credential is checked.
    EXPECT_EQ(send("POST", target, {}, std::string(kMaxBodyBytes, 'x')).status, 401) << target;
  }
  // A chunked body is cut as soon as it passes the limit.
  RawClient client(port());
  client.send("POST /mcp HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" +
              too_long + "\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 413);
}

// Routing is exact: a trailing slash, an empty session segment or an unknown path gets 404, and a
// known path with another method gets 405. HEAD /mcp is answered 200 with x-accel-buffering set to
// no.
TEST_F(McpGate, OtherPathsAndMethodsGetTheFrameworkAnswers) {
  start();
  EXPECT_EQ(send("GET", "/").status, 404);
  EXPECT_EQ(send("GET", "/mcp/").status, 404);
  EXPECT_EQ(send("POST", "/mcp/message/").status, 404);
  EXPECT_EQ(send("GET", "/health").status, 404);
  EXPECT_EQ(send("PUT", "/mcp").status, 405);
  EXPECT_EQ(send("POST", "/mcp/sse").status, 405);
  EXPECT_EQ(send("GET", "/mcp/message/abc").status, 405);
  auto head = send("HEAD", "/mcp");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
}

// The port is held by an open acceptor, so the bind fails, and spawn_server returns the failure as
// an error value with the address in its text instead of throwing.
TEST(SpawnServer, ReportsAnAddressInUse) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto taken = holder.local_endpoint();
  auto spawned = spawn_server(ioc, make_app_state(), taken, false);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(),
            "Failed to bind MCP server to 127.0.0.1:" + std::to_string(taken.port()) +
                ": Address already in use (os error 98)");
}

// Opens an SSE stream, a GET /mcp stream and a tool call that never returns, then aborts the
// server task. All three sockets must be closed by the server, the listener must stop accepting,
// and the server must drop every reference to app so its use_count falls back to 1.
TEST(SpawnServer, AbortCutsEveryConnectionAndReleasesTheApplicationState) {
  std::string logs;
  log::Settings settings;
  settings.format = log::Format::Json;
  settings.out = &logs;
  log::init(settings);

  auto app = make_app_state();
  std::optional<platform::JoinHandle<void>> task;
  tcp::endpoint bound;
  Event call_started;
  auto runner = std::make_unique<Runner>();
  {
    // state is moved into spawn_server, so the tools_call hook has to be set before that call.
    auto state = McpServerState::create(app, false);
    // A tool call that never finishes on its own.
    state.tools_call = [&call_started](std::shared_ptr<const AppState>, boost::json::value,
                                       std::optional<JsonText>,
                                       bool) -> asio::awaitable<JsonRpcResponse> {
      call_started.set();
      // A timer set to the maximum time point never fires on its own, so the call can end only
      // through the abort.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return JsonRpcResponse{};
    };
    auto spawned = spawn_server(runner->ioc, std::move(state),
                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), &bound);
    ASSERT_TRUE(spawned) << spawned.error();
    task.emplace(std::move(*spawned));
  }
  // The log reports the requested address with port 0, not the port that spawn_server writes into
  // bound.
  EXPECT_THAT(logs, HasSubstr(R"("message":"Starting MCP server","addr":"127.0.0.1:0")"));

  SseSession sse(bound.port());
  ASSERT_EQ(sse.head().status, 200);
  RawClient keepalive(bound.port());
  keepalive.send(request_text("GET", "/mcp"));
  ASSERT_EQ(keepalive.read_response(true).status, 200);
  RawClient in_flight(bound.port());
  in_flight.send(request_text("POST", "/mcp", kStreamableHeaders,
                              R"({"jsonrpc":"2.0","method":"tools/call","id":1})"));
  // Waiting for call_started puts the request inside the tool handler before the abort, and a
  // use_count above 1 shows the server still holds app at that point.
  ASSERT_TRUE(call_started.wait());
  EXPECT_GT(app.use_count(), 1);

  task->abort();
  Event joined;
  // The completion handler ignores both the exception and the join result, so this step only
  // checks that the task ends.
  asio::co_spawn(runner->ioc, task->join(),
                 [&](std::exception_ptr, platform::JoinResult<void>) { joined.set(); });
  ASSERT_TRUE(joined.wait());
  EXPECT_TRUE(sse.closed_by_peer());
  EXPECT_TRUE(keepalive.closed_by_peer());
  EXPECT_TRUE(in_flight.closed_by_peer());
  // The last connection's completion handler, which still holds the state,
  // may be destroyed on another thread just after the task has ended.
  EXPECT_TRUE(eventually([&app] { return app.use_count() == 1; })) << app.use_count();
  EXPECT_FALSE(RawClient(bound.port()).connected());

  runner.reset();
  // Logging goes back to default settings before logs, the string it was writing to, goes out of
  // scope.
  log::init(log::Settings{});
}

// The binary with MCP enabled.
std::string config_with_mcp(unsigned short http_port, unsigned short mcp_port) {
  // Both the HTTP API and the MCP server listen on loopback on the given ports; every other
  // setting is left out of the config.
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(http_port) +
         R"(},"mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
         std::to_string(mcp_port) + "}}";
}

// The MCP port is held by holder, so the MCP bind fails. The process must log that failure with
// the bind error, keep answering /health on the HTTP port, exit 0 on SIGTERM, and never log an MCP
// abort, since no MCP server ran.
TEST(McpProcess, TakenMcpPortLeavesTheHttpApiServing) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto mcp_port = holder.local_endpoint().port();
  const auto http_port = kestrune::testing::free_port();
  kestrune::testing::ChildProcess child(
      {kestrune::testing::kestrune_binary(), "--log-format", "json", "--config",
       kestrune::testing::write_temp_file(config_with_mcp(http_port, mcp_port))});
  ASSERT_TRUE(child.wait_for_stdout("Starting server on")) << child.out() << child.err();
  ASSERT_TRUE(kestrune::testing::wait_for_port(http_port));
  RawClient client(http_port);
  client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);

  EXPECT_THAT(child.out(),
              HasSubstr(R"("message":"Failed to start MCP server — continuing without MCP",)"
                        R"("error":"Failed to bind MCP server to 127.0.0.1:)" +
                        std::to_string(mcp_port) + R"x(: Address already in use (os error 98)")x"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_THAT(child.out(), ::testing::Not(HasSubstr("MCP server aborted")));
}

// Opens an SSE stream and a GET /mcp stream on the child's MCP port, then sends SIGTERM. The child
// must exit 0, both streams must be closed by the server, and the MCP abort must appear in stdout
// before the HTTP drain message, which is checked by comparing their positions.
TEST(McpProcess, ShutdownCutsOpenMcpStreams) {
  const auto http_port = kestrune::testing::free_port();
  const auto mcp_port = kestrune::testing::free_port();
  kestrune::testing::ChildProcess child(
      {kestrune::testing::kestrune_binary(), "--log-format", "json", "--config",
       kestrune::testing::write_temp_file(config_with_mcp(http_port, mcp_port))});
  ASSERT_TRUE(child.wait_for_stdout("Starting server on")) << child.out() << child.err();
  ASSERT_TRUE(kestrune::testing::wait_for_port(http_port));
  const std::string addr = "127.0.0.1:" + std::to_string(mcp_port);
  EXPECT_THAT(child.out(), HasSubstr(R"("message":"Starting MCP server","addr":")" + addr));
  EXPECT_THAT(child.out(),
              HasSubstr(R"("message":"MCP SSE server started successfully","mcp_addr":")" + addr));

  SseSession sse(mcp_port);
  ASSERT_EQ(sse.head().status, 200);
  RawClient keepalive(mcp_port);
  keepalive.send(request_text("GET", "/mcp"));
  ASSERT_EQ(keepalive.read_response(true).status, 200);

  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.out() << child.err();
  EXPECT_TRUE(sse.closed_by_peer());
  EXPECT_TRUE(keepalive.closed_by_peer());
  const auto& out = child.out();
  const auto aborted = out.find("\"message\":\"MCP server aborted\"");
  const auto drained =
      out.find("\"message\":\"HTTP server drained, shutting down dispatchers...\"");
  ASSERT_NE(aborted, std::string::npos) << out;
  EXPECT_LT(aborted, drained);
  EXPECT_THAT(out, HasSubstr("Shutdown complete"));
}

}  // namespace
}  // namespace kestrune::mcp_server::testing
