#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// Command line, configuration file, defaults, validation and the resolved
// RuntimeConfig the rest of the system receives. Every error is a plain
// message; the caller prints "Configuration error: " and the message.
namespace kestrune::cli {

enum class LogFormat { Pretty, Json };

struct Args {
  // Absent: run on built-in defaults; empty: print the template and exit.
  std::optional<std::string> config;
  LogFormat log_format = LogFormat::Pretty;

  // Parses the process arguments; help, version and usage errors print and
  // end the process (0 for help and version, 2 for a usage error).
  static Args parse(int argc, char** argv);
};

// The parsed arguments, or the exit code the process ends with because help,
// the version or a usage error has been printed.
struct ParseOutcome {
  std::optional<Args> args;
  int exit_code = 0;
};

ParseOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Writes the configuration template and one newline.
void print_config_template(std::ostream& out);

// --- Configuration file. Every key is optional; with_defaults fills them in.

struct NetworkConfig {
  std::optional<std::string> listen_address;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> request_timeout_secs;
};

struct AuthConfig {
  std::optional<std::string> pingrove_secret;
  std::optional<std::string> caudrel_secret;
  std::optional<std::string> mcp_secret;
};

struct ClientStorageConfig {
  std::optional<std::size_t> count;
  std::optional<std::size_t> buffer_length;
  std::optional<std::uint64_t> idle_timeout;  // seconds, 0 = never idle
};

struct ServerStorageConfig {
  std::optional<std::size_t> count;
  std::optional<std::size_t> buffer_length;
  std::optional<std::uint64_t> idle_timeout;  // seconds, 0 = never idle
};

struct StorageConfig {
  std::optional<ClientStorageConfig> client;
  std::optional<ServerStorageConfig> server;
};

struct McpConfig {
  std::optional<bool> enabled;
  std::optional<std::string> listen_address;
  std::optional<std::uint16_t> port;
  std::optional<bool> allow_collect;
};

struct BackpressureConfig {
  std::optional<std::size_t> handler_channel_size;
  std::optional<std::size_t> actor_channel_size;
  std::optional<std::uint64_t> retry_after_secs;  // 0 = no retry-after header
};

struct EndpointsConfig {
  std::optional<bool> dump;
  std::optional<std::size_t> max_query_limit;
  std::optional<bool> ui;  // the dashboard under /ui/
};

// The ops listener: metrics, liveness and readiness for the operator's tools.
struct OpsConfig {
  std::optional<bool> enabled;
  std::optional<std::string> listen_address;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> stale_after_secs;  // 0 = never stale
};

struct Config {
  std::optional<NetworkConfig> network;
  std::optional<AuthConfig> auth;
  std::optional<StorageConfig> storage;
  std::optional<McpConfig> mcp;
  std::optional<BackpressureConfig> backpressure;
  std::optional<EndpointsConfig> endpoints;
  std::optional<OpsConfig> ops;

  // Every section and key present; secrets stay absent (they have no default).
  [[nodiscard]] Config with_defaults() &&;
  // The first failing check, in a fixed order. Absent keys count as their defaults.
  platform::Result<void> validate() const;
};

// Reads, parses, fills defaults and validates; the first error wins.
platform::Result<Config> load_config(const std::string& path);

// The parsing step of load_config on text already read and known to be UTF-8:
// strict decoding only, no defaults, no validation. The error is the decoder's
// message, position included, without the file name.
platform::Result<Config> decode_config(std::string_view text);

// --- What the rest of the system receives.

struct RuntimeConfig {
  // An empty secret counts as set: authentication then needs an empty password.
  std::optional<std::string> pingrove_secret;
  std::optional<std::string> caudrel_secret;
  std::optional<std::string> mcp_secret;
  boost::asio::ip::tcp::endpoint listen_addr;
  std::optional<boost::asio::ip::tcp::endpoint> mcp_addr;  // present only when MCP is enabled
  std::optional<boost::asio::ip::tcp::endpoint> ops_addr;  // present only when ops is enabled
  std::uint64_t ops_stale_after_secs = 0;
  std::uint64_t request_timeout_secs = 0;
  std::size_t client_count = 0;
  std::size_t server_count = 0;
  std::size_t client_buffer_length = 0;
  std::size_t server_buffer_length = 0;
  std::uint64_t client_idle_timeout = 0;
  std::uint64_t server_idle_timeout = 0;
  std::size_t handler_channel_size = 0;
  std::size_t actor_channel_size = 0;
  std::uint64_t retry_after_secs = 0;
  std::size_t max_query_limit = 0;
  bool mcp_enabled = false;
  bool mcp_allow_collect = false;
  bool dump_enabled = false;
  bool ui_enabled = false;
};

// Checks, resolves the socket addresses and test-binds the HTTP listener's
// and, when enabled, the ops listener's.
platform::Result<RuntimeConfig> build_runtime_config(Config config);

// Names of the secrets still set to their own template placeholder, in the
// order pingrove_secret, caudrel_secret, mcp_secret.
std::vector<std::string> find_default_secrets(const RuntimeConfig& config);

// The environment variable that sets the runtime's worker thread count.
inline constexpr const char* worker_threads_variable = "KESTRUNE_WORKERS";
inline constexpr std::size_t max_worker_threads = 1024;

// The worker thread count from that variable's value: 0 (one per usable CPU) when it
// is unset or empty, otherwise a whole number from 1 to max_worker_threads.
platform::Result<std::size_t> worker_threads_from(const char* value);

// The message for a listener address that cannot be bound: "cannot bind to
// '{address}': {operating system's text} (os error {number})".
std::string cannot_bind_message(const std::string& address, int os_error);

// "IPv4:port" or "[IPv6]:port"; host names are not resolved.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text);

}  // namespace kestrune::cli
