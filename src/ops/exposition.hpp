#pragma once

// The metrics exposition: what /metrics shows, taken in one pass over the
// sources (the tag boards, the listeners' request counts, the service's
// counters, the process) and then written family by family. Taking and
// writing are apart, so that the writing can be checked against a fixed
// snapshot.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models.hpp"
#include "ops/counters.hpp"
#include "ops/process_stats.hpp"
#include "storage/tag_board.hpp"

namespace kestrune::platform::http {
class RequestCounts;
}

namespace kestrune::ops {

template <StatsRecord T>
struct KindSnapshot {
  std::vector<typename storage::TagBoard<T>::Entry> tags;  // in tag order
  std::size_t tag_limit = 0;
  std::size_t buffer_length = 0;
  std::uint64_t created_total = 0;
  std::uint64_t evicted_total = 0;
};

struct RequestCount {
  std::string listener;
  std::string route;
  std::string method;
  int status = 0;
  std::uint64_t count = 0;
};

struct Snapshot {
  KindSnapshot<ClientStats> clients;
  KindSnapshot<ServerStats> servers;
  // A tag whose last report is older than this (collector clock) leaves the
  // per-tag families; zero: never.
  std::chrono::steady_clock::duration stale_after{};
  std::chrono::steady_clock::time_point now{};
  std::int64_t wall_now_unix_ns = 0;   // the same moment by the wall clock
  std::vector<RequestCount> requests;  // listener by listener
  std::array<std::uint64_t, kCollectRejections> rejections{};
  std::int64_t mcp_sse_sessions = 0;
  std::int64_t mcp_event_streams = 0;
  std::vector<std::pair<std::string, std::uint64_t>> tool_calls;
  ProcessStats process;
  std::string version;
  std::string revision;
};

// Where a snapshot is taken from. Absent sources show as empty.
struct Sources {
  std::shared_ptr<const storage::TagBoard<ClientStats>> clients;
  std::shared_ptr<const storage::TagBoard<ServerStats>> servers;
  std::vector<std::shared_ptr<const platform::http::RequestCounts>> listeners;
  std::shared_ptr<const Counters> counters;
  std::chrono::steady_clock::duration stale_after{};
};

Snapshot take_snapshot(const Sources& sources);

// The whole exposition, in the text format (see metrics_text.hpp).
std::string write_exposition(const Snapshot& snapshot);

}  // namespace kestrune::ops
