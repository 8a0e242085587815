/*
 * Tests basic-auth checking at two levels. The first is validate_basic_auth itself, along with the
 * single debug line that each failure logs. The second is AuthLayer, wrapped in the request-id
 * layer in front of a small router and driven over raw sockets. AuthLogTest sends JSON logs into a
 * string, which take_lines parses and then empties. AuthServerTest starts one server per test,
 * counts handler calls, and stops the server before its log lines are read. A last group calls the
 * layer in-process with header bytes that the wire would refuse.
 */
#include "auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include "http/http_test_support.hpp"
#include "platform/base64.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "request_id.hpp"

namespace {

namespace asio = boost::asio;
namespace http = kestrune::platform::http;
namespace json = boost::json;
using http::testing::RawClient;
using http::testing::RawResponse;
using http::testing::TestServer;
using kestrune::auth::AuthConfig;
using kestrune::auth::AuthLayer;
using kestrune::auth::validate_basic_auth;

// These are the exact messages of the auth target. The tables compare whole field objects, so any
// change of wording fails them.
constexpr const char* kInvalidBase64 = "Auth failed: invalid base64 in Authorization header";
constexpr const char* kMissingColon = "Auth failed: missing colon in credentials";
constexpr const char* kMismatch = "Auth failed: credentials mismatch";
constexpr const char* kRefused = "Auth failed: missing or invalid credentials";
constexpr const char* kSucceeded = "Auth succeeded";

// Prefixes "Basic " with exactly one space to the Base64 of the text. basic("caudrel:s3cret")
// gives the value asserted in the first table.
std::string basic(std::string_view credentials) {
  return "Basic " + kestrune::platform::encode_base64(credentials);
}

// Captures what the auth target logs, one JSON object per line.
class AuthLogTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh JSON logger at debug level for the auth target, writing into
  // logs_.
  void SetUp() override {
    kestrune::log::Settings settings;
    settings.format = kestrune::log::Format::Json;
    settings.filter = "kestrune::auth=debug";
    settings.out = &logs_;
    kestrune::log::init(settings);
  }
  // Restores the default settings so that no later test writes into this fixture's string, which
  // is destroyed along with the fixture.
  void TearDown() override { kestrune::log::init(kestrune::log::Settings{}); }

  // The "fields" object of every captured line of the auth target (message
  // included), checking that each is a DEBUG line; clears the capture.
  // `spans`, when given, receives the request id enclosing each of them.
  std::vector<json::object> take_lines(std::vector<std::string>* spans = nullptr) {
    std::vector<json::object> lines;
    std::size_t pos = 0;
    while (pos < logs_.size()) {
      // When the last line has no newline, find returns npos and substr takes the rest of the
      // string.
      const auto end = logs_.find('\n', pos);
      const auto line = json::parse(logs_.substr(pos, end - pos)).as_object();
      // Jumping pos to the end on npos ends the loop after that last line.
      pos = end == std::string::npos ? logs_.size() : end + 1;
      // Lines of other targets, such as request spans under a wider filter, are skipped without
      // checking their level.
      if (line.at("target") != "kestrune::auth") continue;
      EXPECT_EQ(line.at("level"), "DEBUG");
      lines.push_back(line.at("fields").as_object());
      if (spans) {
        const auto* span = line.if_contains("span");
        // A line outside any span records an empty id, so spans stays index-aligned with lines.
        spans->push_back(span ? json::value_to<std::string>(span->at("req")) : "");
      }
    }
    // Clearing the capture lets each table case see only the lines it caused itself.
    logs_.clear();
    return lines;
  }

  std::string logs_;
};

// --- validate_basic_auth

TEST_F(AuthLogTest, ValidateBasicAuthCases) {
  struct Case {
    const char* name;
    std::string header;
    std::string_view user;
    std::string_view password;
    bool accepted;
    const char* log;  // the one line expected, or none
  };
  const std::string right = basic("caudrel:s3cret");
  // Pins the encoding so that the substr(6) cuts below, which drop "Basic ", leave the bare
  // Base64.
  ASSERT_EQ(right, "Basic Y2F1ZHJlbDpzM2NyZXQ=");
  const Case cases[] = {
      {"exact", right, "caudrel", "s3cret", true, nullptr},
      {"whitespace around the Base64", "Basic  \t" + right.substr(6) + " \t ", "caudrel", "s3cret",
       true, nullptr},
      // The scheme: exact, case-sensitive, with its one space; nothing logged.
      {"lower-case scheme", "basic " + right.substr(6), "caudrel", "s3cret", false, nullptr},
      {"upper-case scheme", "BASIC " + right.substr(6), "caudrel", "s3cret", false, nullptr},
      {"tab instead of the space", "Basic\t" + right.substr(6), "caudrel", "s3cret", false,
       nullptr},
      {"no space", "Basic" + right.substr(6), "caudrel", "s3cret", false, nullptr},
      {"scheme only, shorter than 6", "Basic", "caudrel", "s3cret", false, nullptr},
      {"other scheme", "Bearer " + right.substr(6), "caudrel", "s3cret", false, nullptr},
      {"empty", "", "caudrel", "s3cret", false, nullptr},
      // Non-canonical Base64 of the right credentials: a lenient decoder lets these in.
      {"padding missing", "Basic Y2F1ZHJlbDpzM2NyZXQ", "caudrel", "s3cret", false, kInvalidBase64},
      {"superfluous =", "Basic Y2F1ZHJlbDpzM2NyZXQ==", "caudrel", "s3cret", false, kInvalidBase64},
      {"a group of padding", right + "====", "caudrel", "s3cret", false, kInvalidBase64},
      {"unused bits set", "Basic Y2F1ZHJlbDpzM2NyZXR=", "caudrel", "s3cret", false, kInvalidBase64},
      {"whitespace inside", "Basic Y2F1ZHJl bDpzM2NyZXQ=", "caudrel", "s3cret", false,
       kInvalidBase64},
      {"byte beyond ASCII", right + "\x80", "caudrel", "s3cret", false, kInvalidBase64},
      // The decoded text.
      {"nothing after the scheme", "Basic ", "caudrel", "", false, kMissingColon},
      {"no colon", basic("caudrels3cret"), "caudrel", "s3cret", false, kMissingColon},
      {"password with colons", basic("caudrel:a:b:c"), "caudrel", "a:b:c", true, nullptr},
      {"split at the first colon", basic("caudrel:a:b:c"), "caudrel:a", "b:c", false, kMismatch},
      {"empty password", basic("caudrel:"), "caudrel", "", true, nullptr},
      {"password where none is expected", basic("caudrel:x"), "caudrel", "", false, kMismatch},
      {"password missing", basic("caudrel:"), "caudrel", "s3cret", false, kMismatch},
      {"empty user", basic(":s3cret"), "caudrel", "s3cret", false, kMismatch},
      {"user differs in one byte", basic("caudrex:s3cret"), "caudrel", "s3cret", false, kMismatch},
      {"password differs in its last byte", basic("caudrel:s3creT"), "caudrel", "s3cret", false,
       kMismatch},
      {"password is a prefix", basic("caudrel:s3cre"), "caudrel", "s3cret", false, kMismatch},
      {"right password, other user", basic("pingrove:s3cret"), "caudrel", "s3cret", false,
       kMismatch},
      {"invalid UTF-8 user", basic("caud\xffrel:s3cret"), "caudrel", "s3cret", false, kMismatch},
      // U+FFFD replaces invalid sequences before the comparison; one per
      // maximal subpart, and the colon after a truncated sequence survives.
      {"invalid byte becomes U+FFFD", basic("caud\xffrel:s3cret"), "caud\xEF\xBF\xBDrel", "s3cret",
       true, nullptr},
      {"truncated sequence before the colon", basic("caudrel\xE2\x82:s3cret"),
       "caudrel\xEF\xBF\xBD", "s3cret", true, nullptr},
      {"valid UTF-8 kept", basic("caudrel:p\xC3\xA4ss"), "caudrel", "p\xC3\xA4ss", true, nullptr},
  };
  // Each case checks both the verdict and that zero or one line was logged. Successes and scheme
  // failures log nothing from the validator.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_basic_auth(c.header, c.user, c.password), c.accepted);
    std::vector<json::object> expected;
    // The validator's lines carry only a message field, with no method, path or role.
    if (c.log) expected.push_back({{"message", c.log}});
    EXPECT_EQ(take_lines(), expected);
  }
}

// --- The layer on the wire

constexpr std::string_view kSenderSecret = "send-pw";
constexpr std::string_view kReaderSecret = "read:pw-2";  // a colon, as passwords may hold

// Sets either HTTP secret on demand. An unset secret leaves that role's paths open, as the later
// tests show. mcp_secret is always set, to show that this layer ignores it.
AuthConfig secrets(bool sender, bool reader) {
  AuthConfig config;
  if (sender) config.pingrove_secret = std::string(kSenderSecret);
  if (reader) config.caudrel_secret = std::string(kReaderSecret);
  config.mcp_secret = "mcp-pw-3";  // never consulted by this layer
  return config;
}

const std::string kSender = basic("pingrove:send-pw");   // ends in "=="
const std::string kReader = basic("caudrel:read:pw-2");  // ends in "="

struct WireCase {
  const char* method;
  const char* target;
  std::vector<std::string> authorization;  // one header each, in order
  // The status that the client reads. A 200 also means the route's handler ran exactly once.
  int status;
  const char* body;  // the route's name, "Unauthorized" or empty
};

// The layer (inside the request-id layer, as the server runs it) around a
// small route table whose handlers answer with their own name.
class AuthServerTest : public AuthLogTest {
 protected:
  void TearDown() override {
    stop();
    AuthLogTest::TearDown();
  }

  // The request-id layer wraps the auth layer, so refusals also carry x-request-id and auth lines
  // fall inside the request's span. The counter starts at 0, so ids follow the order in which
  // requests are sent.
  void start(AuthConfig config) {
    http::Router router;
    router.get("/health", route("health"));
    router.post("/api/v1/collect", route("collect"));
    router.get("/api/v1/tags", route("tags"));
    router.get("/ui/", route("ui"));
    auto handler = kestrune::RequestIdLayer(std::make_shared<kestrune::RequestIdCounter>(0))(
        AuthLayer(std::move(config))(router.handler()));
    server_.emplace(std::move(handler));
  }

  // Stops the server, after which its log lines can be read.
  void stop() {
    // Safe to call twice: TearDown calls it again after tests that already stopped the server.
    if (!server_) return;
    server_->server().shutdown();
    server_->join();
    server_.reset();
  }

  RawResponse send(const char* method, const char* target,
                   const std::vector<std::string>& authorization = {}) {
    // Every request opens a new connection, so no connection state carries over from one case to
    // the next.
    RawClient client(server_->port());
    // The Host header keeps the request valid HTTP/1.1. Authorization headers are written one per
    // line in the given order, so a test can send several.
    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: a\r\n";
    for (const auto& value : authorization) request += "Authorization: " + value + "\r\n";
    client.send(request + "\r\n");
    // A HEAD answer has no body, so the reader is told whether the request was HEAD.
    return client.read_response(std::string_view(method) == "HEAD");
  }

  void check(const std::vector<WireCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " with " +
                   std::to_string(c.authorization.size()) + " header(s)" +
                   (c.authorization.empty() ? "" : ", first " + c.authorization.front()));
      // The change in calls_ proves that the handler ran once on a 200 and never otherwise. A 401,
      // or the router's own 404 or 405, must not reach a route.
      const int before = calls_;
      const auto response = send(c.method, c.target, c.authorization);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(calls_ - before, c.status == 200 ? 1 : 0);
    }
  }

  // Each route answers 200 with its own name as the body, so the body shows which route ran.
  http::Handler route(const char* name) {
    return [this, name](http::Request&) -> asio::awaitable<http::Response> {
      ++calls_;
      co_return http::Response(200, name);
    };
  }

  // Incremented inside the server's handlers and read by the test between requests, hence atomic.
  std::atomic<int> calls_{0};
  std::optional<TestServer> server_;
};

TEST_F(AuthServerTest, BothSecretsSeparateTheRoles) {
  start(secrets(true, true));
  // The right Base64 with a lower-case scheme: correct credentials under a scheme the layer
  // rejects.
  const std::string lower_case = "basic " + kReader.substr(6);
  // Cuts kReader at its first '=' to drop the padding. The assert proves that there was padding to
  // drop.
  const std::string unpadded = kReader.substr(0, kReader.find('='));
  ASSERT_NE(unpadded, kReader);
  // The table pins the path rules. /health is open, collect takes only the sender, and every other
  // /api/v1 path and the /ui paths take only the reader. Auth refuses before the router can answer
  // 404 or 405, paths such as /uix fall outside the rules, and only the first Authorization header
  // is read.
  check({
      // /health is open whatever the method.
      {"GET", "/health", {}, 200, "health"},
      {"GET", "/health", {"Basic !!!!"}, 200, "health"},
      {"POST", "/health", {}, 405, ""},
      // Collect takes the sender and nobody else.
      {"POST", "/api/v1/collect", {kSender}, 200, "collect"},
      {"POST", "/api/v1/collect?x=1", {kSender}, 200, "collect"},
      {"POST", "/api/v1/collect", {}, 401, "Unauthorized"},
      {"POST", "/api/v1/collect", {kReader}, 401, "Unauthorized"},
      // Everything else under /api/v1 takes the reader and nobody else, even
      // where the router then answers 404 or 405.
      {"GET", "/api/v1/tags", {kReader}, 200, "tags"},
      {"HEAD", "/api/v1/tags", {kReader}, 200, ""},
      {"GET", "/api/v1/tags", {}, 401, "Unauthorized"},
      {"GET", "/api/v1/tags", {kSender}, 401, "Unauthorized"},
      {"GET", "/api/v1/collect", {kReader}, 405, ""},
      {"GET", "/api/v1/collect", {kSender}, 401, "Unauthorized"},
      {"GET", "/api/v1/collect", {}, 401, "Unauthorized"},
      {"POST", "/api/v1/tags", {kReader}, 405, ""},
      {"POST", "/api/v1/tags", {kSender}, 401, "Unauthorized"},
      {"GET", "/api/v1/nothing-here", {}, 401, "Unauthorized"},
      {"GET", "/api/v1/nothing-here", {kReader}, 404, ""},
      {"GET", "/api/v1", {}, 401, "Unauthorized"},
      {"GET", "/api/v1", {kReader}, 404, ""},
      {"GET", "/api/v1/", {}, 401, "Unauthorized"},
      // The dashboard's paths are reader paths too.
      {"GET", "/ui/", {kReader}, 200, "ui"},
      {"GET", "/ui/", {}, 401, "Unauthorized"},
      {"GET", "/ui/", {kSender}, 401, "Unauthorized"},
      {"GET", "/ui", {}, 401, "Unauthorized"},
      {"GET", "/ui/app.0123abcd.js", {}, 401, "Unauthorized"},
      {"GET", "/ui/app.0123abcd.js", {kReader}, 404, ""},
      // Other paths are the router's business.
      {"GET", "/uix", {}, 404, ""},
      {"GET", "/api/v1x", {}, 404, ""},
      {"GET", "/api/v2/tags", {}, 404, ""},
      {"GET", "/", {}, 404, ""},
      // Malformed credentials.
      {"GET", "/api/v1/tags", {lower_case}, 401, "Unauthorized"},
      {"GET", "/api/v1/tags", {unpadded}, 401, "Unauthorized"},
      {"GET", "/api/v1/tags", {"Basic "}, 401, "Unauthorized"},
      {"GET", "/api/v1/tags", {kReader + "\x80"}, 401, "Unauthorized"},
      // Only the first header counts.
      {"GET", "/api/v1/tags", {kReader, kSender}, 200, "tags"},
      {"GET", "/api/v1/tags", {kSender, kReader}, 401, "Unauthorized"},
      {"GET", "/api/v1/tags", {lower_case, kReader}, 401, "Unauthorized"},
  });
}

// With no sender secret, collect accepts anything, even a header that is not Basic at all. Reader
// paths still demand the reader.
TEST_F(AuthServerTest, OnlyReaderSecretLeavesCollectOpen) {
  start(secrets(false, true));
  check({
      {"POST", "/api/v1/collect", {}, 200, "collect"},
      {"POST", "/api/v1/collect", {"garbage"}, 200, "collect"},
      {"GET", "/api/v1/tags", {}, 401, "Unauthorized"},
      {"GET", "/api/v1/tags", {kReader}, 200, "tags"},
      {"GET", "/api/v1/collect", {}, 401, "Unauthorized"},
  });
}

// The mirror case: with no reader secret, queries and the UI are open, and the router's 404 and
// 405 show through. Collect still takes only the sender.
TEST_F(AuthServerTest, OnlySenderSecretLeavesQueriesOpen) {
  start(secrets(true, false));
  check({
      {"GET", "/api/v1/tags", {}, 200, "tags"},
      {"GET", "/ui/", {}, 200, "ui"},
      {"GET", "/api/v1/collect", {}, 405, ""},
      {"GET", "/api/v1/nothing-here", {}, 404, ""},
      {"POST", "/api/v1/collect", {}, 401, "Unauthorized"},
      {"POST", "/api/v1/collect", {kReader}, 401, "Unauthorized"},
      {"POST", "/api/v1/collect", {kSender}, 200, "collect"},
  });
}

// An empty string is a set secret. Only pingrove with an empty password after the colon passes,
// while basic("pingrove"), which has no colon, fails.
TEST_F(AuthServerTest, EmptySecretIsARealEmptyPassword) {
  AuthConfig config;
  config.pingrove_secret = "";
  start(std::move(config));
  check({
      {"POST", "/api/v1/collect", {basic("pingrove:")}, 200, "collect"},
      {"POST", "/api/v1/collect", {}, 401, "Unauthorized"},
      {"POST", "/api/v1/collect", {basic("pingrove")}, 401, "Unauthorized"},
      {"POST", "/api/v1/collect", {basic("pingrove:x")}, 401, "Unauthorized"},
  });
}

// With neither HTTP secret set, the layer lets every request through and logs nothing. An MCP
// secret alone changes nothing here.
TEST_F(AuthServerTest, NoHttpSecretsPermitsAllAndLogsNothing) {
  AuthConfig config;
  config.mcp_secret = "mcp-pw-3";  // does not count
  start(std::move(config));
  check({
      {"POST", "/api/v1/collect", {}, 200, "collect"},
      {"GET", "/api/v1/tags", {}, 200, "tags"},
      {"GET", "/api/v1/tags", {"basic nonsense"}, 200, "tags"},
      {"GET", "/api/v1/tags", {basic("caudrel:wrong")}, 200, "tags"},
      {"GET", "/api/v1/nothing-here", {}, 404, ""},
  });
  // Stops first so that the check sees every line the server wrote.
  stop();
  EXPECT_EQ(logs_, "");
}

// The 401 carries only the challenge, the length, the date and the request id. Comparing the
// sorted list of names fails on any extra header. As the first request to a fresh counter, it gets
// id 0000000000.
TEST_F(AuthServerTest, RefusalIsExactlyTheBasicChallenge) {
  start(secrets(true, true));
  const auto response = send("GET", "/api/v1/tags");
  EXPECT_TRUE(response.head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << response.head;
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "date", "www-authenticate",
                                             "x-request-id"}));
  EXPECT_EQ(response.header("www-authenticate"), R"(Basic realm="kestrune")");
  EXPECT_EQ(response.header("x-request-id"), "0000000000");
  EXPECT_EQ(response.body, "Unauthorized");
}

TEST_F(AuthServerTest, LogsOutcomeWithMethodPathAndRoleButNoSecret) {
  kestrune::log::Settings settings;
  settings.format = kestrune::log::Format::Json;
  // Widened to every kestrune target so that the lines carry the request span. take_lines still
  // keeps only the auth lines.
  settings.filter = "kestrune=debug";  // the request spans too
  settings.out = &logs_;
  kestrune::log::init(settings);
  start(secrets(true, true));
  // Dropping the sender's padding makes its Base64 invalid.
  const std::string sender_unpadded = kSender.substr(0, kSender.find('='));
  ASSERT_NE(sender_unpadded, kSender);
  const std::string no_colon = basic("caudrel");
  EXPECT_EQ(send("GET", "/api/v1/tags?limit=1", {kReader}).status, 200);
  EXPECT_EQ(send("POST", "/api/v1/collect", {sender_unpadded}).status, 401);
  EXPECT_EQ(send("GET", "/api/v1/tags", {kSender}).status, 401);
  EXPECT_EQ(send("GET", "/api/v1/tags", {no_colon}).status, 401);
  EXPECT_EQ(send("GET", "/api/v1/tags", {"basic " + kReader.substr(6)}).status, 401);
  // A reader path with no header at all is still logged, with the role caudrel.
  EXPECT_EQ(send("GET", "/api/v1/status").status, 401);
  EXPECT_EQ(send("GET", "/health").status, 200);  // open paths log nothing
  // Neither /health nor paths outside the protected prefixes produce auth lines.
  EXPECT_EQ(send("GET", "/elsewhere").status, 404);
  stop();

  // A copy kept for the failure message, because take_lines clears logs_.
  const std::string raw = logs_;
  auto outcome = [](const char* message, const char* method, const char* path, const char* role) {
    return json::object{{"message", message}, {"method", method}, {"path", path}, {"role", role}};
  };
  // A credential failure logs the validator's reason and then the layer's outcome, which is two
  // lines. A wrong scheme or a missing header logs only the outcome. The logged path leaves out
  // the query, so "?limit=1" does not appear.
  const std::vector<json::object> expected = {
      outcome(kSucceeded, "GET", "/api/v1/tags", "caudrel"),
      {{"message", kInvalidBase64}},
      outcome(kRefused, "POST", "/api/v1/collect", "pingrove"),
      {{"message", kMismatch}},
      outcome(kRefused, "GET", "/api/v1/tags", "caudrel"),
      {{"message", kMissingColon}},
      outcome(kRefused, "GET", "/api/v1/tags", "caudrel"),
      outcome(kRefused, "GET", "/api/v1/tags", "caudrel"),  // wrong scheme: one line
      outcome(kRefused, "GET", "/api/v1/status", "caudrel"),
  };
  // Pairs each line with its request id. Ids follow the order of sending from 0, so the unpadded
  // sender request (id 1) owns two lines and /api/v1/status is id 5.
  std::vector<std::string> spans;
  EXPECT_EQ(take_lines(&spans), expected) << raw;
  // Written inside the request's span, whichever way the request went.
  EXPECT_EQ(spans, (std::vector<std::string>{"0000000000", "0000000001", "0000000001", "0000000002",
                                             "0000000002", "0000000003", "0000000003", "0000000004",
                                             "0000000005"}));
  // Neither the secrets, nor any Base64 that was sent, nor the scheme words appear anywhere in the
  // raw output.
  for (std::string_view secret :
       {kSenderSecret, kReaderSecret, std::string_view(kReader).substr(6),
        std::string_view(sender_unpadded).substr(6), std::string_view(no_colon).substr(6),
        std::string_view("Basic"), std::string_view("basic")}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
}

// --- Header bytes: only tab and visible ASCII are looked at. Beast refuses
// most control bytes on the wire, so these requests are built in code.

http::Response call(const http::Handler& handler, http::Request& request) {
  // Runs the handler to completion on a private io_context. An exception from the coroutine is
  // rethrown out of run into the test.
  asio::io_context ioc;
  std::optional<http::Response> out;
  asio::co_spawn(ioc, handler(request), [&](std::exception_ptr e, http::Response response) {
    if (e) std::rethrow_exception(e);
    out = std::move(response);
  });
  ioc.run();
  return std::move(out).value();
}

// Only tab and visible ASCII are accepted. A value with any other byte counts as no header at all
// and gets 401, even though the validator alone accepts those credentials, as the last check
// shows.
TEST(AuthHeaderBytes, ValueWithOtherBytesCountsAsMissing) {
  // The inner handler always answers 200, so the status alone shows the layer's verdict.
  const auto handler = AuthLayer(secrets(true, true))(
      [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response(200); });
  struct Case {
    std::vector<std::string> values;
    int status;
  };
  const Case cases[] = {
      {{kReader + "\t"}, 200},  // tab is allowed, then trimmed
      {{kReader + "\f"}, 401},  // trimmed as whitespace, but refused before that
      {{kReader + "\v"}, 401},          {{kReader + "\x7f"}, 401}, {{kReader + "\xff"}, 401},
      {{kReader + "\f", kReader}, 401},  // no fall-back to the next header
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& value : c.values) headers.emplace_back("Authorization", value);
    // Request::make takes the headers as given, with one Authorization entry per value, in order.
    auto request = http::Request::make("GET", "/api/v1/tags", std::move(headers));
    EXPECT_EQ(call(handler, request).status(), c.status) << testing::PrintToString(c.values);
  }
  // The bytes themselves are no obstacle to the credential check.
  EXPECT_TRUE(validate_basic_auth(kReader + "\f", "caudrel", kReaderSecret));
}

}  // namespace
