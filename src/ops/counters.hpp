#pragma once

// The service's own counters, counted where each event happens (ingest, the
// MCP server) and read by the metrics exposition. Atomics only: counting
// never waits, and this header depends on nothing of the service.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ops {

// Why a report was not stored.
enum class CollectRejection : std::size_t {
  Busy,         // the storage pushed back
  TagLimit,     // a new tag beyond the tag limit
  Invalid,      // the payload did not parse or validate
  MediaType,    // not application/json
  TooLarge,     // the body was over its limit
  StorageGone,  // the storage has ended
};
inline constexpr std::size_t kCollectRejections = 6;

inline constexpr std::array<std::string_view, kCollectRejections> kCollectRejectionLabels = {
    "busy", "tag_limit", "invalid", "media_type", "too_large", "storage_gone"};

class Counters {
 public:
  void reject(CollectRejection reason) noexcept {
    rejections_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t rejections(CollectRejection reason) const noexcept {
    return rejections_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }

  // Open MCP event streams: SSE sessions and Streamable HTTP GET streams.
  std::atomic<std::int64_t> mcp_sse_sessions{0};
  std::atomic<std::int64_t> mcp_event_streams{0};

  // One tools/call, by the tool's name ("unknown" for a name that is not a
  // tool, so that callers cannot grow the label set).
  void tool_called(std::string_view tool) {
    std::lock_guard lock(tools_mutex_);
    auto it = tool_calls_.find(tool);
    if (it == tool_calls_.end()) it = tool_calls_.emplace(std::string(tool), 0).first;
    ++it->second;
  }
  std::vector<std::pair<std::string, std::uint64_t>> tool_calls() const {
    std::lock_guard lock(tools_mutex_);
    return {tool_calls_.begin(), tool_calls_.end()};
  }

 private:
  std::array<std::atomic<std::uint64_t>, kCollectRejections> rejections_{};
  mutable std::mutex tools_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> tool_calls_;
};

// Holds one unit of a gauge of `counters` while it lives (an open stream).
class GaugeHold {
 public:
  GaugeHold(std::shared_ptr<Counters> counters, std::atomic<std::int64_t> Counters::*gauge)
      : counters_(std::move(counters)), gauge_(gauge) {
    if (counters_) ((*counters_).*gauge_).fetch_add(1, std::memory_order_relaxed);
  }
  ~GaugeHold() {
    if (counters_) ((*counters_).*gauge_).fetch_sub(1, std::memory_order_relaxed);
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  std::shared_ptr<Counters> counters_;
  std::atomic<std::int64_t> Counters::*gauge_;
};

}  // namespace kestrune::ops
