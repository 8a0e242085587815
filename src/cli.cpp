/*
 * Turns the command line and the JSON configuration file into the RuntimeConfig the service runs
 * on. parse_args reads the flags with CLI11; load_config reads the file, decodes it against the
 * schema tables below, fills every absent key from the defaults and validates it.
 * build_runtime_config then repeats the defaults and checks, resolves the listen addresses into
 * endpoints and probes that they can be bound. Every setting is held as an optional until
 * with_defaults fills it. Helpers report placeholder secrets left from the template and read the
 * worker-thread count.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>

#include "build_info.hpp"
#include "platform/json.hpp"
#include "platform/json_decode.hpp"
#include "platform/utf8.hpp"

namespace kestrune::cli {

namespace {

namespace json = platform::json;
using platform::failure;
using platform::Result;

// --- Defaults (the template shows the same values).

constexpr std::string_view kDefaultListenAddress = "127.0.0.1";
// Each of these must equal the matching value written in kTemplate, which is printed literally and
// not built from them; changing one without the other makes the template disagree with what an
// empty file yields.
constexpr std::uint16_t kDefaultPort = 3000;
constexpr std::uint64_t kDefaultRequestTimeoutSecs = 10;
constexpr std::size_t kDefaultClientCount = 25;
constexpr std::size_t kDefaultServerCount = 5;
constexpr std::size_t kDefaultBufferLength = 691200;
constexpr std::uint64_t kDefaultIdleTimeout = 86400;
constexpr std::uint16_t kDefaultMcpPort = 3101;
constexpr std::size_t kDefaultHandlerChannelSize = 8192;
constexpr std::size_t kDefaultActorChannelSize = 256;
constexpr std::uint64_t kDefaultRetryAfterSecs = 5;
constexpr std::size_t kDefaultMaxQueryLimit = 1000000;
constexpr std::uint16_t kDefaultOpsPort = 3102;
constexpr std::uint64_t kDefaultStaleAfterSecs = 300;

// find_default_secrets flags a configured secret equal to one of these, so they must match the
// template's secrets character for character.
constexpr std::string_view kPingrovePlaceholder = "probekeyzero";
constexpr std::string_view kCaudrelPlaceholder = "viewerpass";
constexpr std::string_view kMcpPlaceholder = "agentpass";

// Every key here is one the schemas below know, so a file copied from this template decodes
// without an unknown-field error.
constexpr std::string_view kTemplate = R"({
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
})";

// --- Field tables of the file, in declaration order (the order the
// unknown-field message lists them in).

const json::Schema& network_schema() {
  // A function-local static, built once on first use (the language makes that initialisation
  // thread-safe) and returned by reference to one lasting object.
  static const auto schema = json::Schema::of<NetworkConfig>(
      "NetworkConfig", {json::field<&NetworkConfig::listen_address>("listen_address"),
                        json::field<&NetworkConfig::port>("port"),
                        json::field<&NetworkConfig::request_timeout_secs>("request_timeout_secs")});
  return schema;
}

const json::Schema& auth_schema() {
  static const auto schema = json::Schema::of<AuthConfig>(
      "AuthConfig", {json::field<&AuthConfig::pingrove_secret>("pingrove_secret"),
                     json::field<&AuthConfig::caudrel_secret>("caudrel_secret"),
                     json::field<&AuthConfig::mcp_secret>("mcp_secret")});
  return schema;
}

// Each instantiation has its own static, so client and server get separate schemas; type_name
// takes effect only on the first call for a given Storage type, and later names are ignored.
template <class Storage>
const json::Schema& storage_section_schema(std::string_view type_name) {
  static const auto schema = json::Schema::of<Storage>(
      type_name, {json::field<&Storage::count>("count", "usize"),
                  json::field<&Storage::buffer_length>("buffer_length", "usize"),
                  json::field<&Storage::idle_timeout>("idle_timeout")});
  return schema;
}

const json::Schema& storage_schema() {
  static const auto schema = json::Schema::of<StorageConfig>(
      "StorageConfig",
      {json::section<&StorageConfig::client>(
           "client", storage_section_schema<ClientStorageConfig>("ClientStorageConfig")),
       json::section<&StorageConfig::server>(
           "server", storage_section_schema<ServerStorageConfig>("ServerStorageConfig"))});
  return schema;
}

const json::Schema& mcp_schema() {
  static const auto schema = json::Schema::of<McpConfig>(
      "McpConfig", {json::field<&McpConfig::enabled>("enabled"),
                    json::field<&McpConfig::listen_address>("listen_address"),
                    json::field<&McpConfig::port>("port"),
                    json::field<&McpConfig::allow_collect>("allow_collect")});
  return schema;
}

const json::Schema& backpressure_schema() {
  static const auto schema = json::Schema::of<BackpressureConfig>(
      "BackpressureConfig",
      {json::field<&BackpressureConfig::handler_channel_size>("handler_channel_size", "usize"),
       json::field<&BackpressureConfig::actor_channel_size>("actor_channel_size", "usize"),
       json::field<&BackpressureConfig::retry_after_secs>("retry_after_secs")});
  return schema;
}

const json::Schema& endpoints_schema() {
  static const auto schema = json::Schema::of<EndpointsConfig>(
      "EndpointsConfig",
      {json::field<&EndpointsConfig::dump>("dump"),
       json::field<&EndpointsConfig::max_query_limit>("max_query_limit", "usize"),
       json::field<&EndpointsConfig::ui>("ui")});
  return schema;
}

const json::Schema& ops_schema() {
  static const auto schema = json::Schema::of<OpsConfig>(
      "OpsConfig", {json::field<&OpsConfig::enabled>("enabled"),
                    json::field<&OpsConfig::listen_address>("listen_address"),
                    json::field<&OpsConfig::port>("port"),
                    json::field<&OpsConfig::stale_after_secs>("stale_after_secs")});
  return schema;
}

// The top level of the file: seven sections, each decoded by the schema of its type above.
const json::Schema& config_schema() {
  static const auto schema = json::Schema::of<Config>(
      "Config", {json::section<&Config::network>("network", network_schema()),
                 json::section<&Config::auth>("auth", auth_schema()),
                 json::section<&Config::storage>("storage", storage_schema()),
                 json::section<&Config::mcp>("mcp", mcp_schema()),
                 json::section<&Config::backpressure>("backpressure", backpressure_schema()),
                 json::section<&Config::endpoints>("endpoints", endpoints_schema()),
                 json::section<&Config::ops>("ops", ops_schema())});
  return schema;
}

// --- Helpers.

template <class T, class U>
void default_to(std::optional<T>& slot, const U& value) {
  // Fills only an absent slot: an explicit 0 or false from the file is kept, which is why validate
  // can still see a zero count.
  if (!slot) slot = T(value);
}

template <class Storage>
void storage_defaults(std::optional<Storage>& section, std::size_t count) {
  // Creates the section when the file had none; only the count default differs between client (25)
  // and server (5).
  if (!section) section.emplace();
  default_to(section->count, count);
  default_to(section->buffer_length, kDefaultBufferLength);
  default_to(section->idle_timeout, kDefaultIdleTimeout);
}

// The operating system's text for an error number, as users see it elsewhere.
std::string os_error_text(int code) {
  // For example ENOENT gives the system's message for it followed by " (os error N)" with N its
  // number, the form the file and bind errors below end with.
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Result<std::string> read_text_file(const std::string& path) {
  // c_str() would end the name at the first NUL and open another file, so such a name is refused
  // before any system call.
  if (path.find('\0') != std::string::npos)
    return failure("file name contained an unexpected NUL byte");
  // O_CLOEXEC keeps the descriptor out of any program this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read has read nothing and is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close(), which may overwrite it.
      const int code = errno;
      ::close(fd);
      return failure(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole file must be valid UTF-8 before JSON decoding sees it; an empty file passes this
  // check.
  if (!platform::utf8::is_valid(text)) return failure("stream did not contain valid UTF-8");
  return text;
}

// A port as written after the last colon: decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The length bound rejects six or more digits before conversion; from_chars then refuses signs
  // and spaces, and the end check refuses trailing text. Examples: "3000" gives 3000, "65536"
  // fails the range check, "80x" fails the end check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string join_address(const std::string& address, std::uint16_t port) {
  // No brackets are added, so an IPv6 listen_address must be written bracketed, as "[::1]", for
  // parse_socket_address to accept it: "::1" and port 3000 join to "::1:3000", which fails as
  // IPv4.
  return address + ":" + std::to_string(port);
}

// Binds a listener like the real one (address reuse on) and closes it at
// once, so that a taken or forbidden port fails at start-up with the reason:
// the operating system's error number, nothing when it binds.
std::optional<int> bind_error(const boost::asio::ip::tcp::endpoint& endpoint) {
  // A private io_context and acceptor, closed when they go out of scope on return, so the probe
  // never keeps the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Each step runs only after the previous one succeeded, so the error returned is the first one
  // met.
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.value();
  return std::nullopt;
}

}  // namespace

// --- Command line.

ParseOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Kestrune statistics collector", "kestrune"};
  // -V and --version print "kestrune " with the full build version and end parsing as help does.
  app.set_version_flag("-V,--version", std::string("kestrune ") + build_info::full_version);
  // Every parse error becomes "error: <what>" plus a hint to run --help, written out by app.exit
  // below.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "error: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });

  std::string config;
  // expected(0, 1) lets --config appear without a value; count() still records that it was given,
  // which is how a bare --config is told apart from no --config at all.
  auto* config_option =
      app.add_option("--config", config,
                     "Path to JSON config file (no arg = print template and exit)")
          ->expected(0, 1)
          ->option_text("[CONFIG]");

  std::string log_format = "pretty";
  app.add_option("--log-format", log_format,
                 "Log output format: \"pretty\" (human-readable) or \"json\" (structured)\n"
                 "Possible values:\n"
                 "- pretty: Human-readable log output (default)\n"
                 "- json:   Structured JSON log output for log aggregation systems")
      ->type_name("LOG_FORMAT")
      ->option_text("<LOG_FORMAT>")
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            // CLI11 validators return an empty string to accept and a message to reject.
            if (value == "pretty" || value == "json") return {};
            return "invalid value '" + value + "' (possible values: pretty, json)";
          },
          "", "LOG_FORMAT"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit writes the help, version or error text and returns CLI11's code; any nonzero code
    // becomes 2.
    const int code = app.exit(e, out, err);
    // Help and version are successes; every parsing error is a usage error.
    return ParseOutcome{std::nullopt, code == 0 ? 0 : 2};
  }

  Args args;
  if (config_option->count() > 0) args.config = config;
  // The validator admits only "pretty" and "json", so anything not "json" here is the default.
  args.log_format = log_format == "json" ? LogFormat::Json : LogFormat::Pretty;
  return ParseOutcome{std::move(args), 0};
}

Args Args::parse(int argc, char** argv) {
  ParseOutcome outcome = parse_args(argc, argv, std::cout, std::cerr);
  // No arguments means help, version or a usage error already handled: standard output is flushed
  // and the process exits with the outcome's code.
  if (!outcome.args) {
    std::cout.flush();
    std::exit(outcome.exit_code);
  }
  return std::move(*outcome.args);
}

void print_config_template(std::ostream& out) {
  out << kTemplate << '\n';
}

// --- Configuration file.

Config Config::with_defaults() && {
  // Consumes the config (call as std::move(c).with_defaults()) and is idempotent: a second pass
  // finds every key present and changes nothing. The auth section is only created: an absent
  // secret stays absent, which switches its check off.
  if (!network) network.emplace();
  default_to(network->listen_address, kDefaultListenAddress);
  default_to(network->port, kDefaultPort);
  default_to(network->request_timeout_secs, kDefaultRequestTimeoutSecs);

  if (!auth) auth.emplace();

  if (!storage) storage.emplace();
  storage_defaults(storage->client, kDefaultClientCount);
  storage_defaults(storage->server, kDefaultServerCount);

  if (!mcp) mcp.emplace();
  default_to(mcp->enabled, false);
  default_to(mcp->listen_address, kDefaultListenAddress);
  default_to(mcp->port, kDefaultMcpPort);
  default_to(mcp->allow_collect, false);

  if (!backpressure) backpressure.emplace();
  default_to(backpressure->handler_channel_size, kDefaultHandlerChannelSize);
  default_to(backpressure->actor_channel_size, kDefaultActorChannelSize);
  default_to(backpressure->retry_after_secs, kDefaultRetryAfterSecs);

  if (!endpoints) endpoints.emplace();
  default_to(endpoints->dump, true);
  default_to(endpoints->max_query_limit, kDefaultMaxQueryLimit);
  default_to(endpoints->ui, true);

  if (!ops) ops.emplace();
  default_to(ops->enabled, false);
  default_to(ops->listen_address, kDefaultListenAddress);
  default_to(ops->port, kDefaultOpsPort);
  default_to(ops->stale_after_secs, kDefaultStaleAfterSecs);
  return std::move(*this);
}

Result<void> Config::validate() const {
  // Works on a defaulted copy, so it may be called on a config whose sections are still absent.
  // Only counts, buffer lengths and channel sizes are checked for zero; max_query_limit is checked
  // in build_runtime_config.
  const Config c = Config(*this).with_defaults();
  if (*c.storage->client->count == 0) return failure("storage.client.count must be greater than 0");
  if (*c.storage->server->count == 0) return failure("storage.server.count must be greater than 0");
  if (*c.storage->client->buffer_length == 0)
    return failure("storage.client.buffer_length must be greater than 0");
  if (*c.storage->server->buffer_length == 0)
    return failure("storage.server.buffer_length must be greater than 0");
  if (*c.backpressure->handler_channel_size == 0)
    return failure("backpressure.handler_channel_size must be greater than 0");
  if (*c.backpressure->actor_channel_size == 0)
    return failure("backpressure.actor_channel_size must be greater than 0");
  return {};
}

Result<Config> decode_config(std::string_view text) {
  // Decoding only: no defaults are filled and no values checked.
  return json::decode<Config>(text, config_schema());
}

Result<Config> load_config(const std::string& path) {
  auto text = read_text_file(path);
  // Every read failure, not only a missing file, is reported with this prefix, for example "...':
  // stream did not contain valid UTF-8".
  if (!text) return failure("config file not found '" + path + "': " + text.error());
  auto parsed = decode_config(*text);
  if (!parsed) return failure("failed to parse config '" + path + "': " + parsed.error());
  Config config = std::move(*parsed).with_defaults();
  if (auto valid = config.validate(); !valid) return failure(valid.error());
  return config;
}

// --- Runtime configuration.

std::string cannot_bind_message(const std::string& address, int os_error) {
  return "cannot bind to '" + address + "': " + os_error_text(os_error);
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // Bracketed form "[host]:port": the host is everything between '[' and the first "]:", and the
  // port everything after it.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    const std::string host = text.substr(1, close - 1);
    const auto port = parse_port(std::string_view(text).substr(close + 2));
    // A zone may only be numeric: interface names would need a lookup.
    if (const auto percent = host.find('%'); percent != std::string::npos) {
      const std::string_view zone = std::string_view(host).substr(percent + 1);
      if (zone.empty() || zone.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    }
    const ip::address_v6 address = ip::make_address_v6(host, ec);
    if (ec || !port) return std::nullopt;
    return ip::tcp::endpoint(address, *port);
  }
  // Unbracketed text is IPv4 only, split at the last colon; host names such as "localhost:3000"
  // fail, as make_address_v4 takes only numeric addresses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = parse_port(std::string_view(text).substr(colon + 1));
  const ip::address_v4 address = ip::make_address_v4(text.substr(0, colon), ec);
  if (ec || !port) return std::nullopt;
  return ip::tcp::endpoint(address, *port);
}

Result<RuntimeConfig> build_runtime_config(Config input) {
  // Idempotent; makes every key below present even for a caller that skipped it.
  const Config config = std::move(input).with_defaults();
  if (auto valid = config.validate(); !valid) return failure(valid.error());
  // Checked only here, not in validate, so load_config alone accepts a zero limit.
  if (*config.endpoints->max_query_limit == 0)
    return failure("endpoints.max_query_limit must be >= 1");

  const NetworkConfig& network = *config.network;
  const std::string listen_text = join_address(*network.listen_address, *network.port);
  const auto listen_addr = parse_socket_address(listen_text);
  if (!listen_addr)
    return failure("invalid listen address '" + listen_text + "': invalid socket address syntax");
  // The API address is probed now, while the MCP address below is only parsed, never probed.
  if (const auto error = bind_error(*listen_addr)) {
    return failure(cannot_bind_message(listen_text, *error));
  }

  const McpConfig& mcp = *config.mcp;
  std::optional<boost::asio::ip::tcp::endpoint> mcp_addr;
  if (*mcp.enabled) {
    const std::string mcp_text = join_address(*mcp.listen_address, *mcp.port);
    mcp_addr = parse_socket_address(mcp_text);
    if (!mcp_addr)
      return failure("invalid MCP listen address '" + mcp_text +
                     "': invalid socket address syntax");
  }

  const OpsConfig& ops = *config.ops;
  std::optional<boost::asio::ip::tcp::endpoint> ops_addr;
  if (*ops.enabled) {
    const std::string ops_text = join_address(*ops.listen_address, *ops.port);
    ops_addr = parse_socket_address(ops_text);
    if (!ops_addr)
      return failure("invalid ops listen address '" + ops_text +
                     "': invalid socket address syntax");
    // Another listener of this process on the same port would take it first.
    const auto clashes = [&](const boost::asio::ip::tcp::endpoint& other) {
      return ops_addr->port() != 0 && other.port() == ops_addr->port() &&
             (other.address() == ops_addr->address() || other.address().is_unspecified() ||
              ops_addr->address().is_unspecified());
    };
    if (clashes(*listen_addr) || (mcp_addr && clashes(*mcp_addr))) {
      // Reported as EADDRINUSE in the same form as a failed bind, before probing, because the
      // probe of the API address was already closed again and the ops probe alone could succeed.
      return failure(cannot_bind_message(ops_text, EADDRINUSE));
    }
    if (const auto error = bind_error(*ops_addr)) {
      return failure(cannot_bind_message(ops_text, *error));
    }
  }

  const ClientStorageConfig& client = *config.storage->client;
  const ServerStorageConfig& server = *config.storage->server;
  const BackpressureConfig& backpressure = *config.backpressure;
  // Every optional is present after with_defaults, so each dereference below holds; secrets stay
  // optional, as absent means unchecked.
  RuntimeConfig runtime;
  runtime.pingrove_secret = config.auth->pingrove_secret;
  runtime.caudrel_secret = config.auth->caudrel_secret;
  runtime.mcp_secret = config.auth->mcp_secret;
  runtime.listen_addr = *listen_addr;
  runtime.mcp_addr = mcp_addr;
  runtime.ops_addr = ops_addr;
  runtime.ops_stale_after_secs = *ops.stale_after_secs;
  runtime.request_timeout_secs = *network.request_timeout_secs;
  runtime.client_count = *client.count;
  runtime.server_count = *server.count;
  runtime.client_buffer_length = *client.buffer_length;
  runtime.server_buffer_length = *server.buffer_length;
  runtime.client_idle_timeout = *client.idle_timeout;
  runtime.server_idle_timeout = *server.idle_timeout;
  runtime.handler_channel_size = *backpressure.handler_channel_size;
  runtime.actor_channel_size = *backpressure.actor_channel_size;
  runtime.retry_after_secs = *backpressure.retry_after_secs;
  runtime.max_query_limit = *config.endpoints->max_query_limit;
  runtime.mcp_enabled = *mcp.enabled;
  runtime.mcp_allow_collect = *mcp.allow_collect;
  runtime.dump_enabled = *config.endpoints->dump;
  runtime.ui_enabled = *config.endpoints->ui;
  return runtime;
}

std::vector<std::string> find_default_secrets(const RuntimeConfig& config) {
  std::vector<std::string> names;
  auto check = [&](const std::optional<std::string>& secret, std::string_view placeholder,
                   const char* name) {
    // An absent secret is never reported; names come out in the order pingrove, caudrel, mcp.
    if (secret && *secret == placeholder) names.emplace_back(name);
  };
  check(config.pingrove_secret, kPingrovePlaceholder, "pingrove_secret");
  check(config.caudrel_secret, kCaudrelPlaceholder, "caudrel_secret");
  check(config.mcp_secret, kMcpPlaceholder, "mcp_secret");
  return names;
}

platform::Result<std::size_t> worker_threads_from(const char* value) {
  // Unset or empty yields 0, a value the checks below never return for set text.
  if (value == nullptr || *value == '\0') return std::size_t{0};
  const std::string_view text(value);
  std::size_t count = 0;
  // Examples: "4" gives 4 and "04" also 4; "0", " 4", "4x", a value above max_worker_threads or
  // one too large for size_t all fail with one message.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count == 0 ||
      count > max_worker_threads) {
    return platform::failure(
        std::string(worker_threads_variable) + " must be a whole number from 1 to " +
        std::to_string(max_worker_threads) + ", got '" + std::string(text) + "'");
  }
  return count;
}

}  // namespace kestrune::cli
