// GET /api/v1/dump of a full default-capacity client buffer (691 200 records),
// served by the whole application in-process and read over loopback HTTP: the
// largest answer the service gives on its defaults, which has to fit well
// inside the default 10-second request time-out. Beside it, the dashboard's
// queries over the same buffer: a series of the whole buffer has to answer
// well under 100 ms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include "app.hpp"
#include "models.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace {

namespace asio = boost::asio;
using kestrune::ClientStats;

constexpr std::size_t default_capacity = 691'200;
constexpr std::int64_t base_time = 1'704'067'200'000'000'000;  // 2024-01-01
constexpr std::int64_t interval = 125'000'000;                 // one report every 125 ms

// Realistic magnitudes, so that the record texts have their usual length.
ClientStats report(std::uint64_t i) {
  ClientStats r;
  r.timestamp = base_time + static_cast<std::int64_t>(i) * interval;
  r.uptime_ms = 3'600'000 + i * 125;
  r.sent = 1'000'000 + i * 8;
  r.received = 1'000'000 + i * 8 - i / 100;
  r.lost = i / 100 * 3;
  r.rtt_avg_ns = 250'000 + i % 10'000;
  r.rtt_min_ns = 200'000;
  r.rtt_max_ns = 900'000 + i % 100'000;
  r.rtt_p50_ns = 240'000;
  r.rtt_p90_ns = 400'000;
  r.rtt_p95_ns = 500'000;
  r.rtt_p99_ns = 800'000;
  r.reordered = i / 1000;
  r.duplicated = i / 5000;
  r.icmp_port_unreachable = i / 20'000;
  return r;
}

kestrune::cli::RuntimeConfig default_config() {
  kestrune::cli::RuntimeConfig config;
  config.listen_addr = {asio::ip::make_address("127.0.0.1"), 0};
  config.request_timeout_secs = 10;
  config.client_count = 25;
  config.server_count = 5;
  config.client_buffer_length = default_capacity;
  config.server_buffer_length = default_capacity;
  config.handler_channel_size = 8192;
  config.actor_channel_size = 256;
  config.retry_after_secs = 5;
  config.max_query_limit = 1'000'000;
  config.dump_enabled = true;
  return config;
}

// One request on a fresh connection; returns the body size after checking
// that the answer is a 200 with the whole body.
std::size_t fetch(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    throw std::runtime_error("send failed");
  }
  std::string head;
  std::vector<char> buffer(1 << 20);
  std::size_t body = 0, expected = 0;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<std::size_t>(n);
    } else {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
        throw std::runtime_error("unexpected answer: " + head.substr(0, head.find("\r\n")));
      }
      const auto length = head.find("content-length: ");
      expected = std::stoull(head.substr(length + 16));
      body = head.size() - end - 4;
      in_body = true;
    }
    if (in_body && body >= expected) break;
  }
  ::close(fd);
  if (body != expected) throw std::runtime_error("short body");
  return body;
}

// The application over one full default-capacity client buffer, served on
// loopback; made once and shared by the benchmarks below.
class FullBuffer {
 public:
  FullBuffer() {
    kestrune::log::init(kestrune::log::Settings{kestrune::log::Format::Pretty, "warn"});
    const auto config = default_config();
    auto dispatchers = kestrune::app::spawn_dispatchers(runtime_.executor(), config);
    state_ = kestrune::app::make_app_state(std::move(dispatchers), config);

    // Fill the buffer through the storage's own door, the dispatcher.
    const auto fill_start = std::chrono::steady_clock::now();
    runtime_.block_on([](kestrune::SharedAppState s) -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < default_capacity; ++i) {
        kestrune::storage::DispatcherCommand<ClientStats> insert =
            kestrune::storage::command::Insert<ClientStats>{report(i)};
        auto reply = co_await s->client_dispatcher.send("probe-1", std::move(insert));
        if (!reply || !std::holds_alternative<kestrune::storage::reply::Inserted>(*reply)) {
          throw std::runtime_error("insert refused");
        }
      }
    }(state_));
    fill_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

    server_.emplace(
        runtime_.context(),
        kestrune::app::build_app(state_, config, std::make_shared<kestrune::RequestIdCounter>(0)));
    port_ = server_->bind(config.listen_addr).value().port();
    asio::co_spawn(runtime_.context(), server_->serve(),
                   [this](std::exception_ptr) { served_.set_value(); });
  }

  ~FullBuffer() {
    server_->shutdown();
    served_.get_future().wait();
  }

  static FullBuffer& get() {
    static FullBuffer instance;
    return instance;
  }

  std::uint16_t port() const { return port_; }
  double fill_seconds() const { return fill_seconds_; }

 private:
  kestrune::platform::Runtime runtime_;
  kestrune::SharedAppState state_;
  std::optional<kestrune::platform::http::Server> server_;
  std::uint16_t port_ = 0;
  std::promise<void> served_;
  double fill_seconds_ = 0;
};

void BM_DumpFullClientBuffer(benchmark::State& state) {
  auto& buffer = FullBuffer::get();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = fetch(buffer.port(), "/api/v1/dump?tag=probe-1&type=client");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["records"] = static_cast<double>(default_capacity);
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["fill_s"] = buffer.fill_seconds();
}

BENCHMARK(BM_DumpFullClientBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// GET /api/v1/series over the same buffer: every record is visited (sender
// clocks need not grow), bucketed and written as columns. Argument: points.
void BM_SeriesFullClientBuffer(benchmark::State& state) {
  auto& buffer = FullBuffer::get();
  const std::string target =
      "/api/v1/series?tag=probe-1&type=client&points=" + std::to_string(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = fetch(buffer.port(), target);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["records"] = static_cast<double>(default_capacity);
  state.counters["body_kB"] = static_cast<double>(bytes) / 1e3;
}

BENCHMARK(BM_SeriesFullClientBuffer)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// GET /api/v1/overview: the newest five minutes of every tag.
void BM_OverviewFullClientBuffer(benchmark::State& state) {
  auto& buffer = FullBuffer::get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fetch(buffer.port(), "/api/v1/overview?type=client"));
  }
}

BENCHMARK(BM_OverviewFullClientBuffer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
