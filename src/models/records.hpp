#pragma once

// The two stats record types, their event kind and validation rules, counter
// deltas and window totals, and the interfaces the storage is generic over.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result.hpp"

namespace kestrune {

enum class EventKind : std::uint8_t { Stats, Final };

// "stats" or "final".
std::string_view event_kind_text(EventKind kind) noexcept;

// The EventKind reader: "stats" or "final", anything else fails with
// "invalid event kind: '{}' (expected 'stats' or 'final')".
platform::Result<EventKind> parse_event_kind(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
inline constexpr std::size_t max_tag_length = 64;

platform::Result<void> validate_tag(std::string_view tag);
platform::Result<void> validate_event(std::string_view event);

// ---------------------------------------------------------------------------
// Totals: the increase of every counter between two records, or a running sum
// of such increases. Fields in counter-name order.

struct ClientStatsTotals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;

  friend bool operator==(const ClientStatsTotals&, const ClientStatsTotals&) = default;
};

struct ServerStatsTotals {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;

  friend bool operator==(const ServerStatsTotals&, const ServerStatsTotals&) = default;
};

// Field by field, wrapping unsigned arithmetic (callers only subtract what they
// added before, so nothing wraps in practice).
ClientStatsTotals add_delta(const ClientStatsTotals& totals,
                            const ClientStatsTotals& delta) noexcept;
ClientStatsTotals subtract_delta(const ClientStatsTotals& totals,
                                 const ClientStatsTotals& delta) noexcept;
ServerStatsTotals add_delta(const ServerStatsTotals& totals,
                            const ServerStatsTotals& delta) noexcept;
ServerStatsTotals subtract_delta(const ServerStatsTotals& totals,
                                 const ServerStatsTotals& delta) noexcept;

// ---------------------------------------------------------------------------
// Records

struct ClientStats {
  using Totals = ClientStatsTotals;
  static constexpr std::string_view type_name = "client";
  static constexpr std::array<std::string_view, 10> counter_names = {"sent",
                                                                     "received",
                                                                     "lost",
                                                                     "reordered",
                                                                     "duplicated",
                                                                     "send_error",
                                                                     "recv_error",
                                                                     "icmp_port_unreachable",
                                                                     "icmp_host_unreachable",
                                                                     "icmp_network_unreachable"};

  std::int64_t timestamp = 0;  // sender clock, nanoseconds since the epoch
  EventKind event = EventKind::Stats;
  std::uint64_t uptime_ms = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t rtt_avg_ns = 0;
  std::uint64_t rtt_min_ns = 0;
  std::uint64_t rtt_max_ns = 0;
  std::uint64_t rtt_p50_ns = 0;
  std::uint64_t rtt_p90_ns = 0;
  std::uint64_t rtt_p95_ns = 0;
  std::uint64_t rtt_p99_ns = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t too_low = 0;
  std::uint64_t too_high = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;

  // The counter of that exact name, or null for any other name. Resolved once
  // per scan so that scans read a member instead of comparing names.
  static std::uint64_t ClientStats::*counter_member(std::string_view name) noexcept;

  friend bool operator==(const ClientStats&, const ClientStats&) = default;
};

struct ServerStats {
  using Totals = ServerStatsTotals;
  static constexpr std::string_view type_name = "server";
  static constexpr std::array<std::string_view, 6> counter_names = {
      "packets_received", "packets_sent", "invalid_key",
      "decode_error",     "recv_error",   "send_error"};

  std::int64_t timestamp = 0;
  EventKind event = EventKind::Stats;
  std::uint64_t uptime_ms = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;

  static std::uint64_t ServerStats::*counter_member(std::string_view name) noexcept;

  friend bool operator==(const ServerStats&, const ServerStats&) = default;
};

// Per counter, newer − older, or 0 where newer is smaller (a counter only goes
// down across a sender restart).
ClientStatsTotals delta_to(const ClientStats& newer, const ClientStats& older) noexcept;
ServerStatsTotals delta_to(const ServerStats& newer, const ServerStats& older) noexcept;

// The value of the counter named `name`; nothing for gauges, too_low, too_high,
// uptime_ms, a counter of the other type or any other text (case-sensitive).
template <class Record>
requires requires(std::string_view n) {
  Record::counter_member(n);
}
std::optional<std::uint64_t> counter_field(const Record& record, std::string_view name) noexcept {
  if (auto member = Record::counter_member(name)) return record.*member;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Interfaces

// What the ring buffer reads from a record.
template <class T>
concept TimeQueryable = requires(const T& r, std::string_view name) {
  { r.timestamp } -> std::convertible_to<std::int64_t>;
  { r.uptime_ms } -> std::convertible_to<std::uint64_t>;
  { r.event } -> std::convertible_to<EventKind>;
  { T::counter_member(name) } -> std::same_as<std::uint64_t T::*>;
  { counter_field(r, name) } -> std::same_as<std::optional<std::uint64_t>>;
};

static_assert(std::is_trivially_copyable_v<ClientStats> && sizeof(ClientStats) == 176);
static_assert(std::is_trivially_copyable_v<ServerStats> && sizeof(ServerStats) == 72);

}  // namespace kestrune
