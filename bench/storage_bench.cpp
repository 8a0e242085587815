// Storage round trips on the real runtime: Dispatcher::send → dispatcher task →
// tag actor → reply, with 1, 8 and 64 concurrent senders, each a probe with a
// tag of its own (as many tags as senders). Inserts run on full buffers, so
// every one also evicts; Status reads the incrementally kept totals.

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "models.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "storage/dispatcher.hpp"

namespace {

namespace asio = boost::asio;
using kestrune::ClientStats;
using kestrune::platform::JoinHandle;
using kestrune::platform::Runtime;
using kestrune::storage::ClientDispatcher;
using kestrune::storage::DispatchResult;
namespace command = kestrune::storage::command;
namespace reply = kestrune::storage::reply;

constexpr std::size_t buffer_length = 4096;
// The configuration's defaults: the idle timer stays armed as in production.
constexpr std::uint64_t idle_timeout_secs = 86400;
constexpr std::size_t request_channel_size = 8192;
constexpr std::size_t actor_channel_size = 256;
constexpr int round_trips_per_iteration = 8192;

enum class Kind { Insert, Status };

// CPU time of every thread of the process: steadier than the rate on a shared machine.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Totals {
  std::uint64_t done = 0;
  std::uint64_t busy = 0;
};

asio::awaitable<Totals> sender(const ClientDispatcher* dispatcher, std::string tag, int rounds,
                               Kind kind, std::uint64_t first_uptime) {
  Totals totals;
  for (int i = 0; i < rounds; ++i) {
    std::optional<DispatchResult<ClientStats>> result;
    if (kind == Kind::Insert) {
      ClientStats record;
      record.uptime_ms = first_uptime + static_cast<std::uint64_t>(i);
      record.sent = record.uptime_ms * 8;
      command::Insert<ClientStats> insert{record};
      result = co_await dispatcher->send(tag, insert);
    } else {
      result = co_await dispatcher->send(tag, command::Status{});
    }
    if (!result) throw std::runtime_error("dispatcher gone");
    if (std::holds_alternative<reply::Busy>(*result)) ++totals.busy;
    ++totals.done;
  }
  co_return totals;
}

asio::awaitable<Totals> run_senders(const ClientDispatcher* dispatcher, int senders, int rounds,
                                    Kind kind, std::uint64_t first_uptime) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<JoinHandle<Totals>> tasks;
  for (int s = 0; s < senders; ++s) {
    tasks.push_back(kestrune::platform::spawn(
        executor, sender(dispatcher, "probe-" + std::to_string(s), rounds, kind, first_uptime)));
  }
  Totals all;
  for (auto& task : tasks) {
    auto result = co_await task.join();
    if (!result.completed()) throw std::runtime_error("sender failed");
    all.done += result.value->done;
    all.busy += result.value->busy;
  }
  co_return all;
}

void round_trips(benchmark::State& state, Kind kind) {
  kestrune::log::Settings quiet;
  quiet.filter = "warn";
  kestrune::log::init(quiet);

  const int senders = static_cast<int>(state.range(0));
  const int rounds = round_trips_per_iteration / senders;
  Runtime runtime(static_cast<std::size_t>(state.range(1)));  // 0: one worker per core
  auto dispatcher = std::make_unique<ClientDispatcher>(
      ClientDispatcher::spawn(runtime.executor(), static_cast<std::size_t>(senders), buffer_length,
                              idle_timeout_secs, request_channel_size, actor_channel_size));
  auto join = *dispatcher->take_handle();

  // Every tag gets its actor and a full buffer before the clock starts.
  std::uint64_t uptime = 1;
  runtime.block_on(run_senders(dispatcher.get(), senders, static_cast<int>(buffer_length),
                               Kind::Insert, uptime));
  uptime += buffer_length;

  Totals measured;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto totals = runtime.block_on(run_senders(dispatcher.get(), senders, rounds, kind, uptime));
    uptime += static_cast<std::uint64_t>(rounds);
    measured.done += totals.done;
    measured.busy += totals.busy;
  }
  const double cpu_seconds_spent = process_cpu_seconds() - cpu_start;
  state.SetItemsProcessed(static_cast<std::int64_t>(measured.done));
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(measured.done), benchmark::Counter::kIsRate);
  state.counters["cpu_us/rt"] = cpu_seconds_spent / static_cast<double>(measured.done) * 1e6;
  state.counters["busy"] = static_cast<double>(measured.busy);
  state.counters["threads"] = static_cast<double>(runtime.thread_count());

  dispatcher.reset();
  runtime.block_on(join.join());
}

void BM_InsertRoundTrip(benchmark::State& state) {
  round_trips(state, Kind::Insert);
}
void BM_StatusRoundTrip(benchmark::State& state) {
  round_trips(state, Kind::Status);
}

// Arguments: concurrent senders, runtime workers (0: one per core; 1 shows
// the bare cost without hand-offs between threads).
BENCHMARK(BM_InsertRoundTrip)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->ArgNames({"senders", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusRoundTrip)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->ArgNames({"senders", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
