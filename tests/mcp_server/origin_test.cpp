/*
 * Tests the Origin check of the MCP listener. It covers which Origin header values and listen
 * addresses count as loopback. A guarded listener must answer 403 to a foreign Origin on every MCP
 * route, before body size or credentials are looked at. A loopback Origin, or none at all, must go
 * on to the usual checks. spawn_server must set the check from the listen address rather than from
 * the caller's flag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"
#include "mcp_server/server.hpp"

namespace kestrune::mcp_server::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::http::testing::Event;

TEST(LoopbackOrigin, NamesLocalhostLoopbackAddressesUnderAnySchemeAndPort) {
  const char* loopback[] = {
      "http://localhost",
      "http://localhost:3101",
      "https://LOCALHOST:8443",
      "http://127.0.0.1",
      "http://127.0.0.1:80",
      "https://127.255.3.4:65535",
      "http://[::1]",
      "http://[::1]:3101",
      "chrome-extension://localhost",
      "http://[::ffff:127.0.0.1]:3101",
  };
  // Accepted: the host localhost in any letter case, any 127 dotted quad, ::1 or an IPv4-mapped
  // 127 address, under any scheme, with an optional decimal port.
  for (const char* origin : loopback) EXPECT_TRUE(is_loopback_origin(origin)) << origin;

  const char* foreign[] = {
      "",                    // present but empty
      "null",                // sandboxed pages, file: URLs
      "http://example.com",  // the page of a DNS-rebinding attack
      "http://localhost.example.com",
      "http://127.0.0.1.nip.io",
      "http://localhost.",
      "http://128.0.0.1",
      "http://0.0.0.0:3101",
      "http://10.0.0.1",
      "http://127.1",  // not the dotted quad a browser sends
      "http://[::2]",
      "http://[::ffff:10.0.0.1]",
      "http://[fe80::1%251]",
      "http://[::1",
      "http://localhost:",
      "http://localhost:3101x",
      "http://localhost:1234567",
      "http://localhost/",
      "http://localhost:3101/mcp",
      "http://evil@localhost",
      "http://localhost@evil.example",
      "localhost",
      "://localhost",
      "1http://localhost",
      "http:/localhost",
  };
  // Refused: empty or "null" values, hosts that only begin with a loopback name, short IPv4 forms,
  // zone ids, userinfo, a path or trailing slash, an empty, non-numeric or seven-digit port, and a
  // missing or malformed scheme.
  for (const char* origin : foreign) EXPECT_FALSE(is_loopback_origin(origin)) << origin;
}

TEST(LoopbackOrigin, LoopbackListenAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  // Judged on the parsed address: any 127 address, ::1 and IPv4-mapped 127 count; wildcard and
  // private addresses do not.
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},          {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},  {"::", false},        {"192.168.1.5", false}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_address(asio::ip::make_address(c.address)), c.loopback) << c.address;
  }
}

// The MCP routes behind a guarded (loopback) listener with a secret set.
class OriginGuard : public ::testing::Test {
 protected:
  OriginGuard() {
    // A secret is set, so requests that pass the origin check then meet the credential check.
    // check_origin is set by hand here, while the listener test below leaves the decision to
    // spawn_server.
    auto state = McpServerState::create(make_app_state(kMcpSecret), false);
    state.check_origin = true;
    server.emplace(build_router(state).handler());
  }

  RawResponse send(std::string_view method, std::string_view target, const Headers& headers,
                   std::string_view body = {}) {
    RawClient client(server->port());
    client.send(request_text(method, target, headers, body));
    return client.read_response(method == "HEAD");
  }

  std::optional<TestServer> server;
};

struct Route {
  const char* method;
  const char* target;
  const char* body;
};
// One request per MCP route. The message path uses a session id in the 32-hex-character form.
const Route kRoutes[] = {
    {"POST", "/mcp", R"({"jsonrpc":"2.0","method":"ping","id":1})"},
    {"GET", "/mcp", ""},
    {"DELETE", "/mcp", ""},
    {"GET", "/mcp/sse", ""},
    {"HEAD", "/mcp/sse", ""},
    {"POST", "/mcp/message/0123456789abcdef0123456789abcdef", "{}"},
};

Headers with_origin(const std::string& origin, Headers headers = kStreamableHeaders) {
  headers.emplace_back("Origin", origin);
  return headers;
}

TEST_F(OriginGuard, EveryRouteRefusesAForeignOriginBeforeTheBodyAndTheCredential) {
  // One byte over the limit, which the next test shows earns 413 once the origin check passes.
  const std::string oversized(kMaxBodyBytes + 1, 'x');
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    // A second Origin header that is foreign, a valid credential, no
    // credential, and a body that would get 413.
    for (const auto& headers :
         {with_origin("http://evil.example", with_origin("http://localhost")),
          with_origin("http://evil.example", {{"Authorization", kMcpCredential}}),
          with_origin("https://attacker.test:3101")}) {
      for (std::string_view body : {std::string_view(r.body), std::string_view(oversized)}) {
        // Only POST takes the oversized body; other methods keep their usual empty body.
        if (std::string_view(r.method) != "POST" && body.size() > kMaxBodyBytes) continue;
        auto res = send(r.method, r.target, headers, body);
        // 403 comes before 413 and 401, and no WWW-Authenticate header is sent. A HEAD answer has
        // no body, hence the skip below.
        EXPECT_EQ(res.status, 403);
        if (std::string_view(r.method) != "HEAD") {
          EXPECT_EQ(res.body, "Forbidden");
        }
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(res.header("www-authenticate"));
      }
    }
  }
}

TEST_F(OriginGuard, LoopbackOriginsAndRequestsWithoutOriginGoOnAsBefore) {
  const std::string oversized(kMaxBodyBytes + 1, 'x');
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>(), std::optional<std::string>("http://localhost:5173"),
        std::optional<std::string>("http://127.0.0.1:3101"),
        std::optional<std::string>("http://[::1]")}) {
    SCOPED_TRACE(origin.value_or("no Origin"));
    // Adds the Origin header only when the case has one.
    auto headers = [&](Headers base) { return origin ? with_origin(*origin, base) : base; };
    // No credential and a secret set, so this is the credential check's 401.
    EXPECT_EQ(send("POST", "/mcp", headers(kStreamableHeaders), kRoutes[0].body).status, 401);
    // An unknown session path with an oversized body gets 413, not a not-found answer.
    EXPECT_EQ(send("POST", "/mcp/message/abc", headers({}), oversized).status, 413);
    // Credential accepted: DELETE /mcp is the transport's own 405.
    EXPECT_EQ(send("DELETE", "/mcp", headers({{"Authorization", kMcpCredential}})).status, 405);
  }
}

// The listener's address decides, whatever the caller's state says.
TEST(OriginGuardListener, OnlyALoopbackListenerChecksTheOrigin) {
  struct Case {
    const char* listen;
    bool caller_check_origin;
    int status;  // DELETE /mcp with a foreign Origin; without a secret it is 405
  };
  // A loopback listener checks even when the caller asks it not to; a wildcard listener does not
  // check even when asked.
  const Case cases[] = {{"127.0.0.1", false, 403}, {"0.0.0.0", true, 405}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Runner runner;
    auto state = McpServerState::create(make_app_state(), false);
    state.check_origin = c.caller_check_origin;
    tcp::endpoint bound;
    // Port 0 lets the OS choose, and bound receives the endpoint actually used.
    auto spawned =
        spawn_server(runner.ioc, std::move(state), {asio::ip::make_address(c.listen), 0}, &bound);
    ASSERT_TRUE(spawned) << spawned.error();
    {
      RawClient client(bound.port());  // connects through 127.0.0.1 either way
      client.send(request_text("DELETE", "/mcp", {{"Origin", "http://evil.example"}}));
      EXPECT_EQ(client.read_response().status, c.status);
    }
    // abort is followed by waiting on join from the runner's context, so the server is finished
    // before Runner stops its thread.
    spawned->abort();
    Event joined;
    asio::co_spawn(runner.ioc, spawned->join(),
                   [&](std::exception_ptr, platform::JoinResult<void>) { joined.set(); });
    ASSERT_TRUE(joined.wait());
  }
}

}  // namespace
}  // namespace kestrune::mcp_server::testing
