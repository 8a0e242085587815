// Process entry: command line and configuration, logging, the shared state,
// the route table and its middleware, serving until SIGINT or SIGTERM, and the
// ordered shutdown.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app.hpp"
#include "app_state.hpp"
#include "build_info.hpp"
#include "cli.hpp"
#include "mcp_server/server.hpp"
#include "ops/listener.hpp"
#include "platform/cpu_budget.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/systemd_notify.hpp"
#include "request_id.hpp"

namespace {

namespace asio = boost::asio;
namespace http = kestrune::platform::http;
namespace log = kestrune::log;
using kestrune::cli::RuntimeConfig;

constexpr std::string_view kTarget = "kestrune";
constexpr int kExitConfig = 1;

template <class T>
std::string to_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Signals are registered as soon as serving is planned, so one that arrives
// while start-up finishes is not lost (or fatal); `wait` then completes on the
// first SIGINT or SIGTERM.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const asio::any_io_executor& ex) : signals_(ex) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    if (ec) {
      KLOG_WARN(kTarget, "Failed to install Ctrl+C handler — graceful shutdown via SIGTERM only",
                {"error", ec.message()});
    } else {
      ++installed_;
    }
    signals_.add(SIGTERM, ec);
    if (ec) {
      KLOG_WARN(kTarget, "Failed to install SIGTERM handler — graceful shutdown via Ctrl+C only",
                {"error", ec.message()});
    } else {
      ++installed_;
    }
  }

  asio::awaitable<void> wait() {
    if (installed_ == 0) {
      // Nothing can ever arrive: wait for good (the task can still be cancelled).
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    co_await signals_.async_wait(asio::use_awaitable);
    KLOG_INFO(kTarget, "Received shutdown signal, shutting down gracefully...");
  }

 private:
  asio::signal_set signals_;
  int installed_ = 0;
};

// Steps 5 and 6 of start-up: the configuration, resolved and checked.
kestrune::platform::Result<RuntimeConfig> load_runtime_config(const kestrune::cli::Args& args) {
  kestrune::cli::Config config;
  if (args.config) {
    auto loaded = kestrune::cli::load_config(*args.config);
    if (!loaded) return kestrune::platform::failure(loaded.error());
    config = std::move(*loaded);
  } else {
    config = kestrune::cli::Config{}.with_defaults();
  }
  return kestrune::cli::build_runtime_config(std::move(config));
}

void log_configuration(const RuntimeConfig& cfg) {
  KLOG_INFO(kTarget, "Storage configuration loaded", {"client_count", cfg.client_count},
            {"server_count", cfg.server_count}, {"client_buffer_length", cfg.client_buffer_length},
            {"server_buffer_length", cfg.server_buffer_length},
            {"client_idle_timeout", cfg.client_idle_timeout},
            {"server_idle_timeout", cfg.server_idle_timeout});
  KLOG_INFO(kTarget, "Backpressure configuration loaded",
            {"handler_channel_size", cfg.handler_channel_size},
            {"actor_channel_size", cfg.actor_channel_size},
            {"retry_after_secs", cfg.retry_after_secs});
  if (cfg.pingrove_secret || cfg.caudrel_secret) {
    KLOG_INFO(kTarget, "Auth configuration loaded",
              {"pingrove_auth", cfg.pingrove_secret.has_value()},
              {"caudrel_auth", cfg.caudrel_secret.has_value()});
  } else {
    KLOG_DEBUG(kTarget, "Auth: permit-all mode (no secrets configured)");
  }
}

// Everything from the storage on: serving, then the ordered shutdown.
asio::awaitable<int> serve(kestrune::platform::Runtime& runtime, std::string_view workers_source,
                           RuntimeConfig cfg,
                           std::shared_ptr<kestrune::RequestIdCounter> request_ids) {
  asio::io_context& ioc = runtime.context();
  // Step 9: the dispatchers run on the pool itself, not on this task's strand.
  auto dispatchers = kestrune::app::spawn_dispatchers(ioc.get_executor(), cfg);
  auto client_join = dispatchers.client.take_handle();
  auto server_join = dispatchers.server.take_handle();

  // Steps 10 to 12.
  log_configuration(cfg);
  kestrune::SharedAppState shared_state =
      kestrune::app::make_app_state(std::move(dispatchers), cfg);
  // The listeners count their requests into it from the start.
  std::optional<kestrune::ops::OpsListener> ops;
  if (cfg.ops_addr) ops.emplace(ioc, cfg);

  kestrune::platform::JoinHandle<void> mcp_task;
  if (cfg.mcp_enabled) {
    KLOG_INFO(kTarget, "MCP server configuration loaded",
              {"mcp_addr", "Some(" + to_text(*cfg.mcp_addr) + ")"});
    // Its listener gets the same protection against slow clients as the API's.
    auto spawned = kestrune::mcp_server::spawn_server(
        ioc, shared_state, *cfg.mcp_addr, cfg.mcp_allow_collect, kestrune::app::server_options(cfg),
        ops ? ops->mcp_counts() : nullptr);
    if (spawned) {
      mcp_task = std::move(*spawned);
      KLOG_INFO(kTarget, "MCP SSE server started successfully",
                {"mcp_addr", to_text(*cfg.mcp_addr)});
    } else {
      KLOG_WARN(kTarget, "Failed to start MCP server — continuing without MCP",
                {"error", spawned.error()});
    }
  } else {
    KLOG_DEBUG(kTarget, "MCP server disabled (set mcp.enabled=true in config to enable)");
  }

  ShutdownSignal shutdown_signal(co_await asio::this_coro::executor);
  // API connections spread over every worker's context, fewer of them where
  // the dispatchers run.
  http::Server server(
      kestrune::app::connection_contexts(runtime.contexts()),
      kestrune::app::build_stack(kestrune::app::build_routes(shared_state), cfg,
                                 std::move(request_ids), ops ? ops->api_counts() : nullptr),
      kestrune::app::server_options(cfg));

  KLOG_INFO(kTarget, "Starting server on " + to_text(cfg.listen_addr));
  auto bound = server.bind(cfg.listen_addr);
  if (!bound) {
    std::cerr << "Failed to bind to " << cfg.listen_addr << ": " << bound.error().message()
              << std::endl;
    co_return 1;
  }
  kestrune::platform::JoinHandle<void> ops_task;
  if (ops) {
    if (auto ops_bound = ops->bind(shared_state); !ops_bound) {
      std::cerr << "Configuration error: " << ops_bound.error() << std::endl;
      co_return kExitConfig;
    }
    ops_task = ops->start();
    ops->set_ready();
  }
  kestrune::platform::systemd::notify_ready();
  // After the start-up lines, which keep their order.
  if (ops) KLOG_INFO(kTarget, "Ops listener on " + to_text(*cfg.ops_addr));
  KLOG_DEBUG(kTarget, "Runtime worker threads", {"workers", runtime.thread_count()},
             {"source", workers_source});

  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&shutdown_signal, &server, &ops]() -> asio::awaitable<void> {
        co_await shutdown_signal.wait();
        if (ops) ops->set_draining();
        kestrune::platform::systemd::notify_stopping();
        server.shutdown();
      },
      asio::detached);
  try {
    co_await server.serve();
  } catch (const std::exception& e) {
    std::cerr << "Server error: " << e.what() << std::endl;
    co_return 1;
  }
  // Shutdown step 1 is done: every connection is closed.
  server = http::Server(ioc, http::Handler{});
  // The ops listener answers (not ready) until the API has drained.
  if (ops) {
    ops->stop();
    co_await ops_task.join();
  }

  // Cut, not drained: its connections and open streams end now, whatever the
  // clients do. Waiting for that to finish (it does not wait on any client)
  // keeps their tasks from outliving the runtime.
  if (mcp_task.valid()) {
    mcp_task.abort();
    KLOG_INFO(kTarget, "MCP server aborted");
    co_await mcp_task.join();
  }
  KLOG_INFO(kTarget, "HTTP server drained, shutting down dispatchers...");
  shared_state.reset();
  // How a dispatcher ended does not matter any more: only that it has.
  KLOG_INFO(kTarget, "Waiting for client dispatcher to exit...");
  if (client_join) co_await client_join->join();
  KLOG_INFO(kTarget, "Waiting for server dispatcher to exit...");
  if (server_join) co_await server_join->join();
  KLOG_INFO(kTarget, "Shutdown complete");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Step 1: the command line (help, version and usage errors exit inside).
  auto args = kestrune::cli::Args::parse(argc, argv);
  if (args.config && args.config->empty()) {
    kestrune::cli::print_config_template(std::cout);
    return 0;
  }

  // Steps 2 to 4: logging, the first line, the request-id counter.
  log::init(args.log_format == kestrune::cli::LogFormat::Json ? log::Format::Json
                                                              : log::Format::Pretty);
  KLOG_INFO(kTarget, "kestrune starting", {"version", kestrune::build_info::version},
            {"git_sha", kestrune::build_info::git_sha});
  auto request_ids = std::make_shared<kestrune::RequestIdCounter>(kestrune::request_id_seed());

  // Steps 5 to 7: configuration problems end the process before anything runs.
  auto workers =
      kestrune::cli::worker_threads_from(std::getenv(kestrune::cli::worker_threads_variable));
  if (!workers) {
    std::cerr << "Configuration error: " << workers.error() << std::endl;
    return kExitConfig;
  }
  std::string_view workers_source = kestrune::cli::worker_threads_variable;
  if (*workers == 0) {
    const auto budget = kestrune::platform::current_cpu_budget();
    *workers = budget.cpus;
    workers_source = kestrune::platform::to_string(budget.source);
  }

  auto cfg = load_runtime_config(args);
  if (!cfg) {
    std::cerr << "Configuration error: " << cfg.error() << std::endl;
    return kExitConfig;
  }
  for (const auto& name : kestrune::cli::find_default_secrets(*cfg)) {
    KLOG_WARN(kTarget,
              "Auth secret '" + name +
                  "' is set to the config template default — change it before deploying",
              {"field", name});
  }

  try {
    kestrune::platform::Runtime runtime(*workers);
    return runtime.block_on(
        serve(runtime, workers_source, std::move(*cfg), std::move(request_ids)));
  } catch (const std::exception& e) {
    // The runtime could not be set up, or the main task was lost (the worker
    // that caught the cause has logged it): the runtime has been shut down
    // like at any other end.
    std::cerr << "Server error: " << e.what() << std::endl;
    return 1;
  }
}
