// The binary as an operator meets it: command line, exit codes, standard
// streams, start-up and shutdown log lines, signals.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_test_support.hpp"
#include "support/process.hpp"

namespace {

using kestrune::testing::ChildProcess;
using kestrune::testing::free_port;
using kestrune::testing::kestrune_binary;
using kestrune::testing::run_binary;
using kestrune::testing::write_temp_file;

std::string config_on_port(unsigned short port, const std::string& extra = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) + "}" +
         extra + "}";
}

// The mask (1<<40)-1 keeps bits 0 to 39 of the wall-clock milliseconds. This matches the range the
// request ids are checked against, so a reading taken before start and one taken after a response
// bracket the first id.
std::uint64_t epoch_ms_low40() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<std::uint64_t>(ms) & ((std::uint64_t{1} << 40) - 1);
}

// The "message" values of JSON log lines, in order.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> result;
  std::size_t pos = 0;
  const std::string key = "\"message\":\"";
  // Each match moves the search past the key. The value runs to the next double quote, so with N
  // log lines the result holds N strings in output order.
  while ((pos = out.find(key, pos)) != std::string::npos) {
    pos += key.size();
    auto end = out.find('"', pos);
    result.push_back(out.substr(pos, end - pos));
  }
  return result;
}

// None of these three forms gives a usable path, and each must print the template on stdout with
// exit 0 and nothing on stderr.
TEST(Process, TemplateFormsPrintTheTemplateAndExitZero) {
  const std::vector<std::vector<std::string>> forms = {
      {"--config"}, {"--config="}, {"--config", ""}};
  for (const auto& args : forms) {
    auto r = run_binary(args);
    EXPECT_EQ(r.exit_code, 0);
    // rfind starting at position 0 can only match at 0, so a result of 0 means the output starts
    // with this text.
    EXPECT_EQ(r.out.rfind("{\n  \"network\": {\n    \"listen_address\": \"127.0.0.1\",", 0), 0u)
        << r.out;
    // The last four characters close both the nested object and the outer one. This needs the
    // output to be at least four characters long, or substr throws.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "}\n}\n");
    EXPECT_EQ(r.out.find("kestrune starting"), std::string::npos);  // logging never initialised
    EXPECT_TRUE(r.err.empty());
  }
}

// Help and version print on stdout and exit 0; usage errors go to stderr and exit 2.
TEST(Process, ParserExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;
    std::string contains;
  };
  const Case cases[] = {
      {{"--help"}, 0, true, "Path to JSON config file (no arg = print template and exit)"},
      {{"-h"}, 0, true, "--log-format"},
      {{"--version"}, 0, true, "kestrune 1.2.0-"},
      {{"-V"}, 0, true, "kestrune 1.2.0-"},
      {{"--bogus"}, 2, false, ""},
      {{"--log-format", "xml"}, 2, false, ""},
      {{"--log-format"}, 2, false, ""},
  };
  for (const auto& c : cases) {
    auto r = run_binary(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    const std::string& stream = c.on_stdout ? r.out : r.err;
    EXPECT_FALSE(stream.empty()) << c.args[0];
    // find("") returns 0. For the error cases with an empty contains, only the non-empty check
    // above decides.
    EXPECT_NE(stream.find(c.contains), std::string::npos) << c.args[0] << ": " << stream;
  }
}

TEST(Process, ConfigurationErrorsExitOneOnStandardError) {
  auto bad = write_temp_file(R"({"network":{"host":"x"}})");
  auto r = run_binary({"--config", bad});
  EXPECT_EQ(r.exit_code, 1);
  // The expected text stops at "column " because the column number follows it.
  EXPECT_EQ(r.err.rfind("Configuration error: failed to parse config '" + bad +
                            "': unknown field `host`, expected one of `listen_address`, `port`, "
                            "`request_timeout_secs` at line 1 column ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.back(), '\n');

  auto missing = run_binary({"--config", "/nonexistent/kestrune.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind(
                "Configuration error: config file not found '/nonexistent/kestrune.json': ", 0),
            0u)
      << missing.err;
}

// 0 is outside the allowed 1 to 1024, so start-up fails with exit 1 and exactly this one line.
// Setting the variable to 1 then starts a server that answers health and exits cleanly.
TEST(Process, WorkerCountComesFromTheEnvironment) {
  auto bad = run_binary({"--config", write_temp_file(config_on_port(free_port()))},
                        {"KESTRUNE_WORKERS=0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "Configuration error: KESTRUNE_WORKERS must be a whole number from 1 to 1024, got "
            "'0'\n");

  auto port = free_port();
  ChildProcess child({kestrune_binary(), "--config", write_temp_file(config_on_port(port))},
                     {"KESTRUNE_WORKERS=1"});
  // The starting line is logged before the bind, so the port is also polled before any request is
  // sent.
  ASSERT_TRUE(child.wait_for_stdout("Starting server on")) << child.out() << child.err();
  ASSERT_TRUE(kestrune::testing::wait_for_port(port));
  kestrune::testing::expect_health_then_clean_exit(child, port);
}

TEST(Process, WorkersFollowTheCpusTheProcessMayUse) {
  // Pinned to one CPU, it runs one worker; the variable still decides when set.
  struct Case {
    std::vector<std::string> env;
    const char* line;
  };
  const Case cases[] = {
      {{}, R"("workers":1,"source":"affinity mask")"},
      {{"KESTRUNE_WORKERS=3"}, R"("workers":3,"source":"KESTRUNE_WORKERS")"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // Adds a debug-level filter for the kestrune target to whatever environment the case sets.
    env.push_back("KESTRUNE_LOG=kestrune=debug");
    // Port 0 lets the operating system choose the port, so cases running one after another never
    // collide.
    ChildProcess child({"/usr/bin/taskset", "-c", "0", kestrune_binary(), "--log-format", "json",
                        "--config", write_temp_file(config_on_port(0))},
                       env);
    EXPECT_TRUE(child.wait_for_stdout("Runtime worker threads")) << child.out() << child.err();
    child.signal(SIGTERM);
    // SIGTERM must end the process with exit 0 before its output is searched for the worker line.
    ASSERT_EQ(child.wait(), 0);
    EXPECT_NE(child.out().find(c.line), std::string::npos) << child.out();
  }
}

TEST(Process, TakenPortIsAConfigurationErrorAfterTheStartingLine) {
  // Hold a listener on a port, then ask the service for the same port.
  ChildProcess holder(
      {kestrune_binary(), "--config", write_temp_file(config_on_port(free_port()))});
  ASSERT_TRUE(holder.wait_for_stdout("Starting server on")) << holder.out() << holder.err();
  auto pos = holder.out().find("Starting server on 127.0.0.1:");
  auto port = std::stoi(holder.out().substr(pos + 29));
  // The line comes just before the bind: wait until the port is really held.
  ASSERT_TRUE(kestrune::testing::wait_for_port(static_cast<unsigned short>(port)));

  // A second process asks for the port the first still holds. It must fail with exit 1 and the
  // exact bind error. Its stdout must show the starting line but not the storage line, which shows
  // the bind is tried before storage is set up.
  auto r =
      run_binary({"--config", write_temp_file(config_on_port(static_cast<unsigned short>(port)))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Configuration error: cannot bind to '127.0.0.1:" + std::to_string(port) +
                       "': Address already in use (os error 98)\n");
  EXPECT_NE(r.out.find("kestrune starting"), std::string::npos);
  EXPECT_EQ(r.out.find("Storage configuration loaded"), std::string::npos);
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait(), 0);
}

TEST(Process, ServesHealthAndShutsDownInOrderOnSigterm) {
  // Both signals must produce the same graceful shutdown sequence and exit 0.
  for (int sig : {SIGTERM, SIGINT}) {
    auto port = free_port();
    const auto started_before = epoch_ms_low40();
    ChildProcess child({kestrune_binary(), "--log-format", "json", "--config",
                        write_temp_file(config_on_port(port))});
    ASSERT_TRUE(child.wait_for_stdout("Starting server on")) << child.out() << child.err();
    // The line comes just before the listener is bound.
    ASSERT_TRUE(kestrune::testing::wait_for_port(port));
    kestrune::platform::http::testing::RawClient client(port);
    client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
    auto health = client.read_response();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body.rfind("{\"status\":\"ok\",\"version\":\"1.2.0-", 0), 0u) << health.body;
    EXPECT_EQ(health.header("content-type"), "application/json");
    // The first id is the start time in milliseconds, modulo 2^40.
    auto first_id = std::stoull(health.header("x-request-id").value_or("0"), nullptr, 16);
    EXPECT_LE(started_before, first_id);
    EXPECT_LE(first_id, epoch_ms_low40());
    client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
    // A second request on the same connection must get the next id, one more than the first.
    EXPECT_EQ(std::stoull(client.read_response().header("x-request-id").value_or("0"), nullptr, 16),
              first_id + 1);

    child.signal(sig);
    ASSERT_EQ(child.wait(), 0) << child.out() << child.err();
    auto msgs = messages(child.out());
    const std::vector<std::string> tail = {
        "Received shutdown signal, shutting down gracefully...",
        "HTTP server drained, shutting down dispatchers...",
        "Waiting for client dispatcher to exit...",
        "Waiting for server dispatcher to exit...",
        "Shutdown complete",
    };
    // Only the last five messages are compared with the tail, and the first message must be the
    // starting line. Other lines between them may vary.
    ASSERT_GE(msgs.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(msgs.end() - tail.size(), msgs.end()), tail) << child.out();
    EXPECT_EQ(msgs.front(), "kestrune starting");
    EXPECT_TRUE(child.err().empty()) << child.err();
  }
}

TEST(Process, StartupLinesOnDefaultsNameTheConfiguredAddress) {
  // Port 0: the operating system picks the port, the line shows the configured one.
  ChildProcess child({kestrune_binary(), "--log-format", "json", "--config",
                      write_temp_file(R"({"network":{"port":0},"endpoints":{"dump":false}})")},
                     // The storage tasks log as they start, in no fixed order with these.
                     {"KESTRUNE_LOG=debug,kestrune::storage=info"});
  ASSERT_TRUE(child.wait_for_stdout("Starting server on 127.0.0.1:0"))
      << child.out() << child.err();
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0);
  auto msgs = messages(child.out());
  const std::vector<std::string> expected = {
      "kestrune starting",
      "Storage configuration loaded",
      "Backpressure configuration loaded",
      "Auth: permit-all mode (no secrets configured)",
      "MCP server disabled (set mcp.enabled=true in config to enable)",
      "Dump endpoint disabled (set endpoints.dump=true to enable)",
      "Request timeout enabled",
      "Starting server on 127.0.0.1:0",
  };
  ASSERT_GE(msgs.size(), expected.size());
  // The first eight messages must come in exactly this order. The storage filter at info keeps the
  // storage tasks' debug lines out of this stretch.
  EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.begin() + expected.size()), expected)
      << child.out();
  // These values come from defaults, since the config sets neither field. They appear as JSON
  // fields on the start-up lines.
  EXPECT_NE(child.out().find("\"request_timeout_secs\":10"), std::string::npos);
  EXPECT_NE(child.out().find("\"client_buffer_length\":691200"), std::string::npos);
}

// The pingrove and caudrel values must draw a warning that names the secret. The mcp_secret value
// "x" must draw none.
TEST(Process, TemplateSecretsAreWarnedAboutByName) {
  auto port = free_port();
  auto cfg = write_temp_file(config_on_port(
      port,
      R"(,"auth":{"pingrove_secret":"probekeyzero","caudrel_secret":"viewerpass","mcp_secret":"x"})"));
  ChildProcess child({kestrune_binary(), "--log-format", "json", "--config", cfg});
  ASSERT_TRUE(child.wait_for_stdout("Starting server on")) << child.out() << child.err();
  ASSERT_TRUE(kestrune::testing::wait_for_port(port));
  // The stack in order: the request id wraps authentication, /health stays open.
  kestrune::platform::http::testing::RawClient client(port);
  client.send("GET /api/v1/tags HTTP/1.1\r\nHost: k\r\n\r\n");
  auto refused = client.read_response();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("www-authenticate"), "Basic realm=\"kestrune\"");
  // The id is 40 bits written in hexadecimal, which takes 10 digits. This checks that the id is
  // assigned even though authentication refuses the request.
  EXPECT_EQ(refused.header("x-request-id").value_or("").size(), 10u);
  client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0);
  const auto& out = child.out();
  EXPECT_NE(out.find("Auth secret 'pingrove_secret' is set to the config template default"),
            std::string::npos);
  EXPECT_NE(out.find("Auth secret 'caudrel_secret' is set to the config template default"),
            std::string::npos);
  EXPECT_EQ(out.find("'mcp_secret'"), std::string::npos);
  // Setting the two secrets turns on both auth flags in the logged configuration.
  EXPECT_NE(out.find("\"pingrove_auth\":true,\"caudrel_auth\":true"), std::string::npos) << out;
  // Secrets themselves never reach the log.
  EXPECT_EQ(out.find("probekeyzero"), std::string::npos);
  // This value is searched for with its closing quote.
  EXPECT_EQ(out.find("viewerpass\""), std::string::npos);
}

}  // namespace
