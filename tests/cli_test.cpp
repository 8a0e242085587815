/*
 * Tests the command-line front end. Covered are parse_args with its output and exit codes, the
 * printed config template, and load_config's parse and read errors. Also covered are the order of
 * validation, the mapping to RuntimeConfig with its address parsing and bind checks, the reading
 * of KESTRUNE_WORKERS, and the detection of placeholder secrets. run_cli passes argument vectors
 * through captured streams. ConfigFile writes files into a temporary directory that is removed
 * after each test. The bind tests hold a port open with an acceptor to make building fail on
 * purpose.
 */
#include "cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.hpp"

namespace kestrune::cli {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// --- Command line.

struct CliRun {
  // What parse_args returned, along with everything it wrote to each stream.
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

CliRun run_cli(std::vector<std::string> arguments) {
  // A program name is placed at argv[0], so the parser sees the arguments from index 1 as it would
  // from main.
  arguments.insert(arguments.begin(), "kestrune");
  std::vector<const char*> argv;
  // The c_str pointers stay valid because arguments outlives the parse call.
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out, err;
  CliRun run;
  run.outcome = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

struct ArgsCase {
  std::vector<std::string> arguments;
  std::optional<std::string> config;
  LogFormat log_format;
};

TEST(CommandLine, ParsesConfigAndLogFormat) {
  // --config with no value, with an empty =value, or followed by an empty word all mean an empty
  // path, which is the print-template request. An absent flag gives nullopt. A following flag is
  // never taken as the path, and only the first '=' splits, as dir/a=b.json shows.
  const ArgsCase cases[] = {
      {{}, std::nullopt, LogFormat::Pretty},
      // The three spellings of "print the template".
      {{"--config"}, "", LogFormat::Pretty},
      {{"--config="}, "", LogFormat::Pretty},
      {{"--config", ""}, "", LogFormat::Pretty},
      {{"--config", "kestrune.json"}, "kestrune.json", LogFormat::Pretty},
      {{"--config=dir/a=b.json"}, "dir/a=b.json", LogFormat::Pretty},
      {{"--config", "--log-format", "json"}, "", LogFormat::Json},
      {{"--log-format=json", "--config"}, "", LogFormat::Json},
      {{"--log-format", "pretty"}, std::nullopt, LogFormat::Pretty},
  };
  for (const auto& c : cases) {
    const auto run = run_cli(c.arguments);
    const std::string label = testing::PrintToString(c.arguments);
    ASSERT_TRUE(run.outcome.args.has_value()) << label << run.err;
    EXPECT_EQ(run.outcome.args->config, c.config) << label;
    EXPECT_EQ(run.outcome.args->log_format, c.log_format) << label;
    // A successful parse prints nothing on either stream.
    EXPECT_EQ(run.out + run.err, "") << label;
  }
}

TEST(CommandLine, HelpAndVersionPrintAndExitZero) {
  // Both help spellings write the usage to out, return no args and exit 0.
  for (const char* flag : {"--help", "-h"}) {
    const auto run = run_cli({flag});
    EXPECT_FALSE(run.outcome.args.has_value());
    EXPECT_EQ(run.outcome.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("Kestrune statistics collector"));
    EXPECT_THAT(run.out, HasSubstr("--config [CONFIG]"));
    EXPECT_THAT(run.out, HasSubstr("Path to JSON config file (no arg = print template and exit)"));
    EXPECT_THAT(run.out, HasSubstr("--log-format <LOG_FORMAT>"));
    EXPECT_THAT(
        run.out,
        HasSubstr("Log output format: \"pretty\" (human-readable) or \"json\" (structured)"));
    EXPECT_THAT(run.out, HasSubstr("Human-readable log output (default)"));
    EXPECT_THAT(run.out, HasSubstr("Structured JSON log output for log aggregation systems"));
    EXPECT_EQ(run.err, "");
  }
  // Both version spellings print the program name, a space, the full version and one newline.
  for (const char* flag : {"--version", "-V"}) {
    const auto run = run_cli({flag});
    EXPECT_FALSE(run.outcome.args.has_value());
    EXPECT_EQ(run.outcome.exit_code, 0);
    EXPECT_EQ(run.out, std::string("kestrune ") + build_info::full_version + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithExitTwo) {
  // An unknown flag, a bad or missing value, a stray positional word and an unknown short flag all
  // give exit code 2 and an error on err only.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--log-format", "xml"}, {"--log-format"}, {"stray"}, {"-c", "x"},
  };
  for (const auto& arguments : cases) {
    const auto run = run_cli(arguments);
    const std::string label = testing::PrintToString(arguments);
    EXPECT_FALSE(run.outcome.args.has_value()) << label;
    EXPECT_EQ(run.outcome.exit_code, 2) << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_THAT(run.err, HasSubstr("error")) << label;
  }
  // A bad value is reported along with the list of accepted values.
  EXPECT_THAT(run_cli({"--log-format", "xml"}).err,
              HasSubstr("invalid value 'xml' (possible values: pretty, json)"));
}

TEST(ConfigTemplate, IsPrintedByteForByteWithOneNewline) {
  std::ostringstream out;
  print_config_template(out);
  // Compared byte for byte, including key order and the single trailing newline. The three secret
  // values here are the placeholders that find_default_secrets reports.
  EXPECT_EQ(out.str(), R"({
  "network": {
    "listen_address": "127.0.0.1",
    "port": 3000,
    "request_timeout_secs": 10
  },
  "auth": {
    "pingrove_secret": "probekeyzero",
    "caudrel_secret": "viewerpass",
    "mcp_secret": "agentpass"
  },
  "storage": {
    "client": {
      "count": 25,
      "buffer_length": 691200,
      "idle_timeout": 86400
    },
    "server": {
      "count": 5,
      "buffer_length": 691200,
      "idle_timeout": 86400
    }
  },
  "mcp": {
    "enabled": false,
    "listen_address": "127.0.0.1",
    "port": 3101,
    "allow_collect": false
  },
  "backpressure": {
    "handler_channel_size": 8192,
    "actor_channel_size": 256,
    "retry_after_secs": 5
  },
  "endpoints": {
    "dump": true,
    "max_query_limit": 1000000,
    "ui": true
  },
  "ops": {
    "enabled": false,
    "listen_address": "127.0.0.1",
    "port": 3102,
    "stale_after_secs": 300
  }
}
)");
}

// --- Configuration file.

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place, so the buffer becomes the path of the created directory.
    std::string pattern = testing::TempDir() + "kestrune_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& content, const std::string& name = "config.json") {
    const std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes unchanged, so the non-UTF-8 test file keeps its byte. The
    // temporary stream flushes and closes at the end of the statement.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// Expected defaults, written out independently of the implementation.
void expect_defaults(const Config& c) {
  EXPECT_EQ(c.network->listen_address, "127.0.0.1");
  EXPECT_EQ(c.network->port, 3000);
  EXPECT_EQ(c.network->request_timeout_secs, 10u);
  // Secrets default to unset, not to empty, because an empty secret counts as set.
  EXPECT_FALSE(c.auth->pingrove_secret || c.auth->caudrel_secret || c.auth->mcp_secret);
  EXPECT_EQ(c.storage->client->count, 25u);
  EXPECT_EQ(c.storage->client->buffer_length, 691200u);
  EXPECT_EQ(c.storage->client->idle_timeout, 86400u);
  EXPECT_EQ(c.storage->server->count, 5u);
  EXPECT_EQ(c.storage->server->buffer_length, 691200u);
  EXPECT_EQ(c.storage->server->idle_timeout, 86400u);
  EXPECT_EQ(c.mcp->enabled, false);
  EXPECT_EQ(c.mcp->listen_address, "127.0.0.1");
  EXPECT_EQ(c.mcp->port, 3101);
  EXPECT_EQ(c.mcp->allow_collect, false);
  EXPECT_EQ(c.backpressure->handler_channel_size, 8192u);
  EXPECT_EQ(c.backpressure->actor_channel_size, 256u);
  EXPECT_EQ(c.backpressure->retry_after_secs, 5u);
  EXPECT_EQ(c.endpoints->dump, true);
  EXPECT_EQ(c.endpoints->max_query_limit, 1000000u);
  EXPECT_EQ(c.endpoints->ui, true);
}

TEST_F(ConfigFile, EmptyObjectAndNullsGiveExactlyTheDefaults) {
  // Blank space around the object, null values and empty sections all fall back to the defaults.
  // Config{}.with_defaults() must give the same result.
  for (const char* text : {"{}", " {\n} \n",
                           R"({"network": {"port": null}, "auth": null, "storage": {"client": null},
                               "mcp": {}, "endpoints": {"dump": null}})"}) {
    const auto config = load_config(write(text));
    ASSERT_TRUE(config) << config.error();
    expect_defaults(*config);
  }
  expect_defaults(Config{}.with_defaults());
}

TEST_F(ConfigFile, TemplateLoadsAsDefaultsWithThePlaceholderSecrets) {
  std::ostringstream out;
  print_config_template(out);
  auto config = load_config(write(out.str()));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->auth->pingrove_secret, "probekeyzero");
  EXPECT_EQ(config->auth->caudrel_secret, "viewerpass");
  EXPECT_EQ(config->auth->mcp_secret, "agentpass");
  // Drops the secrets so that the rest can be checked against the plain defaults.
  config->auth.reset();
  expect_defaults(std::move(*config).with_defaults());
}

TEST_F(ConfigFile, ParseErrorsNameThePathTheProblemAndThePosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message names the problem and the 1-based line and column where parsing stopped. An
  // unknown field lists the accepted names in their declared order.
  const Case cases[] = {
      {"{\n  \"network\": {\n    \"port\": 3000,\n    \"host\": \"0.0.0.0\"\n  }\n}",
       "unknown field `host`, expected one of `listen_address`, `port`, `request_timeout_secs` at "
       "line 4 column 10"},
      {R"({"netwrok": {}})",
       "unknown field `netwrok`, expected one of `network`, `auth`, `storage`, `mcp`, "
       "`backpressure`, `endpoints`, `ops` at line 1 column 10"},
      {R"({"ops": {"enabled": true, "tls": true}})",
       "unknown field `tls`, expected one of `enabled`, `listen_address`, `port`, "
       "`stale_after_secs` at line 1 column 31"},
      {R"({"ops": {"port": 1, "port": 2}})", "duplicate field `port` at line 1 column 26"},
      {R"({"ops": {"enabled": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {R"({"ops": {"stale_after_secs": -1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"storage": {"clients": {}}})",
       "unknown field `clients`, expected `client` or `server` at line 1 column 22"},
      {R"({"mcp": {"port": 1, "port": 2}})", "duplicate field `port` at line 1 column 26"},
      {R"({"network": {"port": 70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 26"},
      {R"({"network": {"port": "80"}})",
       R"(invalid type: string "80", expected u16 at line 1 column 25)"},
      {R"({"storage": {"client": {"count": -1}}})",
       "invalid value: integer `-1`, expected usize at line 1 column 35"},
      {R"({"mcp": {"enabled": "true"}})",
       R"(invalid type: string "true", expected a boolean at line 1 column 26)"},
      {R"({"network": 5})",
       "invalid type: integer `5`, expected struct NetworkConfig at line 1 column 13"},
      {R"({"auth": {"mcp_secret": 7}})",
       "invalid type: integer `7`, expected a string at line 1 column 25"},
      {"[]", "invalid type: sequence, expected struct Config at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"network": {)", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.text);
    const auto config = load_config(path);
    ASSERT_FALSE(config) << c.text;
    // Parse errors are prefixed with the file path in quotes.
    EXPECT_EQ(config.error(), "failed to parse config '" + path + "': " + c.message);
  }
}

TEST_F(ConfigFile, ReadErrorsUseTheNotFoundForm) {
  const std::string missing = dir_ + "/missing.json";
  // A missing file, a directory and invalid UTF-8 all use the same not-found prefix, followed by
  // the system text and the OS error number.
  EXPECT_EQ(load_config(missing).error(),
            "config file not found '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(load_config(dir_).error(),
            "config file not found '" + dir_ + "': Is a directory (os error 21)");
  const std::string latin1 = write("{\"auth\": {\"pingrove_secret\": \"caf\xe9\"}}");
  EXPECT_EQ(load_config(latin1).error(),
            "config file not found '" + latin1 + "': stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, ValidationFailuresAreReturnedBare) {
  const auto config = load_config(
      write(R"({"storage": {"server": {"count": 0}}, "backpressure": {"actor_channel_size": 0}})"));
  ASSERT_FALSE(config);
  // Two checks fail, but only the first in validation order comes back, and without the path
  // prefix.
  EXPECT_EQ(config.error(), "storage.server.count must be greater than 0");
}

// --- Validation and RuntimeConfig.

// A configuration that builds anywhere: the OS picks the port.
Config buildable() {
  Config config = Config{}.with_defaults();
  // Port 0 lets the OS pick a free port, so the bind check passes on any machine.
  config.network->port = 0;
  return config;
}

TEST(ConfigValidation, ReportsTheFirstFailureInItsFixedOrder) {
  using Breaker = std::function<void(Config&)>;
  // Listed in checking order. Applying a breaker for a later check never undoes an earlier one.
  const std::pair<Breaker, std::string> checks[] = {
      {[](Config& c) { c.storage->client->count = 0; },
       "storage.client.count must be greater than 0"},
      {[](Config& c) { c.storage->server->count = 0; },
       "storage.server.count must be greater than 0"},
      {[](Config& c) { c.storage->client->buffer_length = 0; },
       "storage.client.buffer_length must be greater than 0"},
      {[](Config& c) { c.storage->server->buffer_length = 0; },
       "storage.server.buffer_length must be greater than 0"},
      {[](Config& c) { c.backpressure->handler_channel_size = 0; },
       "backpressure.handler_channel_size must be greater than 0"},
      {[](Config& c) { c.backpressure->actor_channel_size = 0; },
       "backpressure.actor_channel_size must be greater than 0"},
      {[](Config& c) { c.endpoints->max_query_limit = 0; },
       "endpoints.max_query_limit must be >= 1"},
      {[](Config& c) { c.network->listen_address = "localhost"; },
       "invalid listen address 'localhost:0': invalid socket address syntax"},
  };
  const std::size_t validate_checks = 6;  // the rest belong to build_runtime_config only
  // For each start index, breaks that check and every later one. For example, first = 2 zeroes
  // both buffer lengths, both channel sizes and the query limit, and breaks the address, yet only
  // the client buffer_length message may be reported.
  for (std::size_t first = 0; first < std::size(checks); ++first) {
    Config config = buildable();
    // Break this check and every later one: only the first may be reported.
    for (std::size_t i = first; i < std::size(checks); ++i) checks[i].first(config);
    if (first < validate_checks) {
      const auto valid = config.validate();
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), checks[first].second);
    } else {
      EXPECT_TRUE(config.validate());
    }
    const auto runtime = build_runtime_config(config);
    ASSERT_FALSE(runtime);
    // build_runtime_config must report the same first failure, including those that validate
    // already catches.
    EXPECT_EQ(runtime.error(), checks[first].second);
  }
}

TEST(RuntimeConfigBuild, CarriesEveryKeyToItsField) {
  Config config = buildable();
  config.auth->pingrove_secret = "p";
  config.auth->caudrel_secret = "";  // empty counts as set
  config.network->request_timeout_secs = 11;
  // A different number for every field makes any swapped pair of fields show up.
  config.storage->client = ClientStorageConfig{1, 2, 3};
  config.storage->server = ServerStorageConfig{4, 5, 6};
  config.mcp = McpConfig{true, "0.0.0.0", 4242, true};
  config.backpressure = BackpressureConfig{7, 8, 9};
  config.endpoints = EndpointsConfig{false, 12};
  const auto r = build_runtime_config(config);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pingrove_secret, "p");
  EXPECT_EQ(r->caudrel_secret, "");
  // An unset secret stays nullopt, which is distinct from the empty caudrel secret.
  EXPECT_FALSE(r->mcp_secret.has_value());
  EXPECT_EQ(r->listen_addr.address().to_string(), "127.0.0.1");
  EXPECT_EQ(r->listen_addr.port(), 0);
  ASSERT_TRUE(r->mcp_addr.has_value());
  EXPECT_EQ(r->mcp_addr->address().to_string(), "0.0.0.0");
  EXPECT_EQ(r->mcp_addr->port(), 4242);
  EXPECT_EQ(r->request_timeout_secs, 11u);
  EXPECT_EQ(r->client_count, 1u);
  EXPECT_EQ(r->client_buffer_length, 2u);
  EXPECT_EQ(r->client_idle_timeout, 3u);
  EXPECT_EQ(r->server_count, 4u);
  EXPECT_EQ(r->server_buffer_length, 5u);
  EXPECT_EQ(r->server_idle_timeout, 6u);
  EXPECT_EQ(r->handler_channel_size, 7u);
  EXPECT_EQ(r->actor_channel_size, 8u);
  EXPECT_EQ(r->retry_after_secs, 9u);
  EXPECT_EQ(r->max_query_limit, 12u);
  EXPECT_TRUE(r->mcp_enabled);
  EXPECT_TRUE(r->mcp_allow_collect);
  EXPECT_FALSE(r->dump_enabled);
}

TEST(RuntimeConfigBuild, ListenAddressesMustBeNumeric) {
  struct Case {
    const char* address;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr},
      {"localhost", "invalid listen address 'localhost:0': invalid socket address syntax"},
      {"::1", "invalid listen address '::1:0': invalid socket address syntax"},
      {"127.0.0.1:80", "invalid listen address '127.0.0.1:80:0': invalid socket address syntax"},
      {"", "invalid listen address ':0': invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    Config config = buildable();
    config.network->listen_address = c.address;
    const auto runtime = build_runtime_config(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(runtime) << c.address << ": " << runtime.error();
    } else {
      ASSERT_FALSE(runtime) << c.address;
      EXPECT_EQ(runtime.error(), c.error);
    }
  }
}

TEST(RuntimeConfigBuild, Ipv6LoopbackInBrackets) {
  Config config = buildable();
  config.network->listen_address = "[::1]";
  const auto runtime = build_runtime_config(config);
  // Skips only when this host cannot bind the IPv6 loopback. Any other error still fails the test.
  if (!runtime && runtime.error().find("cannot bind") != std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback here: " << runtime.error();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_TRUE(runtime->listen_addr.address().is_v6());
  EXPECT_TRUE(runtime->listen_addr.address().is_loopback());
}

TEST(RuntimeConfigBuild, McpAddressIsCheckedOnlyWhenEnabledAndNeverBound) {
  Config config = buildable();
  config.mcp->listen_address = "mcp.example";
  // While MCP is disabled, its address is never parsed, so a host name passes and mcp_addr stays
  // empty.
  auto disabled = build_runtime_config(config);
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_FALSE(disabled->mcp_addr.has_value());
  EXPECT_FALSE(disabled->mcp_enabled);

  config.mcp->enabled = true;
  const auto enabled = build_runtime_config(config);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(),
            "invalid MCP listen address 'mcp.example:3101': invalid socket address syntax");

  // A port someone else holds is fine for MCP: the MCP server binds it later.
  boost::asio::io_context io;
  // Keeps the port taken while building, to show that the MCP address is parsed but not bound.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  config.mcp->listen_address = "127.0.0.1";
  config.mcp->port = taken.local_endpoint().port();
  const auto busy = build_runtime_config(config);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->mcp_addr->port(), taken.local_endpoint().port());
}

TEST(RuntimeConfigBuild, TakenPortGivesTheCannotBindMessage) {
  boost::asio::io_context io;
  // An acceptor on port 0 gets a free port from the OS and keeps it taken for the rest of the
  // test.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  Config config = buildable();
  config.network->port = port;
  const auto runtime = build_runtime_config(config);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), "cannot bind to '127.0.0.1:" + std::to_string(port) +
                                 "': Address already in use (os error 98)");
}

TEST(RuntimeConfigBuild, OpsListenerIsOffByDefaultAndCannotShareAPort) {
  Config config = buildable();
  const auto off = build_runtime_config(config);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->ops_addr.has_value());

  // Port 0 again, so the ops listener's bind check can pass.
  config.ops = OpsConfig{true, "127.0.0.1", 0, 60};
  const auto on = build_runtime_config(config);
  ASSERT_TRUE(on) << on.error();
  ASSERT_TRUE(on->ops_addr.has_value());
  EXPECT_EQ(on->ops_addr->address().to_string(), "127.0.0.1");
  EXPECT_EQ(on->ops_stale_after_secs, 60u);

  config.ops->listen_address = "localhost";
  const auto named = build_runtime_config(config);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(),
            "invalid ops listen address 'localhost:0': invalid socket address syntax");

  // Taken by someone else, by the API listener, or by the MCP listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  const std::string in_use = "cannot bind to '127.0.0.1:" + std::to_string(port) +
                             "': Address already in use (os error 98)";
  config.ops->listen_address = "127.0.0.1";
  config.ops->port = port;
  const auto busy = build_runtime_config(config);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), in_use);
  taken.close();
  const auto api = [&] {
    Config c = config;
    c.network->listen_address = "0.0.0.0";
    c.network->port = port;
    return build_runtime_config(c);
  }();
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), in_use);
  const auto mcp = [&] {
    Config c = config;
    c.mcp = McpConfig{true, "127.0.0.1", port, false};
    return build_runtime_config(c);
  }();
  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error(), in_use);
}

TEST(SocketAddress, AcceptsOnlyNumericAddressesWithAPort) {
  // A valid address needs a numeric host and a decimal port from 0 to 65535. IPv6 must be
  // bracketed and may carry only a numeric zone. Leading zeros, signs, spaces, a missing port and
  // bracketed IPv4 are refused.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20:8080", true}, {"0.0.0.0:0", true},          {"[::]:65535", true},
      {"[fe80::1%2]:80", true},    {"[::ffff:1.2.3.4]:1", true}, {"1.2.3.4:65536", false},
      {"1.2.3:80", false},         {"01.2.3.4:80", false},       {"1.2.3.4:", false},
      {"1.2.3.4:+80", false},      {" 1.2.3.4:80", false},       {"[::1]", false},
      {"[::1]:x", false},          {"[fe80::1%eth0]:80", false}, {"[1.2.3.4]:80", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(parse_socket_address(text).has_value(), valid) << text;
  }
  const auto v6 = parse_socket_address("[::1]:3000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "::1");
  EXPECT_EQ(v6->port(), 3000);
}

TEST(WorkerThreads, UnsetMeansOnePerCoreElseAWholeNumberInRange) {
  // An unset or empty variable gives 0, which the test name ties to one worker per core. Any other
  // value must be a plain decimal from 1 to 1024, with no sign, blanks or hexadecimal form, and no
  // overflow.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {nullptr, 0},   {"", 0},
      {"1", 1},       {"2", 2},
      {"1024", 1024}, {"0", {}},
      {"1025", {}},   {"-1", {}},
      {"+2", {}},     {" 2", {}},
      {"2 ", {}},     {"two", {}},
      {"0x2", {}},    {"99999999999999999999", {}},
  };
  for (const auto& [value, expected] : cases) {
    const auto workers = worker_threads_from(value);
    const std::string shown = value ? value : "(unset)";
    ASSERT_EQ(workers.has_value(), expected.has_value()) << shown;
    if (expected) {
      EXPECT_EQ(*workers, *expected) << shown;
    } else {
      // The error repeats the raw value in quotes, or (unset).
      EXPECT_EQ(workers.error(),
                "KESTRUNE_WORKERS must be a whole number from 1 to 1024, got '" + shown + "'");
    }
  }
}

TEST(DefaultSecrets, ReportsOnlySecretsEqualToTheirOwnPlaceholder) {
  RuntimeConfig config;
  // A default RuntimeConfig holds no secrets, so nothing is reported.
  EXPECT_THAT(find_default_secrets(config), IsEmpty());

  config.pingrove_secret = "probekeyzero";
  config.caudrel_secret = "viewerpass";
  config.mcp_secret = "agentpass";
  // Names are reported in key order: pingrove, caudrel, then mcp.
  EXPECT_THAT(find_default_secrets(config),
              ElementsAre("pingrove_secret", "caudrel_secret", "mcp_secret"));

  // Another key's placeholder, a near miss and an empty secret are not defaults.
  config.pingrove_secret = "viewerpass";
  config.caudrel_secret = "viewerpass ";
  config.mcp_secret = "";
  EXPECT_THAT(find_default_secrets(config), IsEmpty());

  config.mcp_secret = "agentpass";
  EXPECT_THAT(find_default_secrets(config), ElementsAre("mcp_secret"));
}

}  // namespace
}  // namespace kestrune::cli
