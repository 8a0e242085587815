/*
 * Implements the record helpers declared alongside: text forms of the event kind, tag and event
 * checks that return a failure message quoting the offending input, field-by-field arithmetic on
 * totals, and the per-counter delta between two records. delta_to clamps each counter at zero,
 * while add_delta and subtract_delta wrap, so a running window sum can add a delta and later
 * subtract the same one and land back where it was. counter_member maps a counter name to a
 * pointer-to-member by its index in counter_names.
 */
#include "models/records.hpp"

#include <algorithm>

namespace kestrune {

using platform::failure;
using platform::Result;

// Any value other than Final yields "stats".
std::string_view event_kind_text(EventKind kind) noexcept {
  return kind == EventKind::Final ? "final" : "stats";
}

// Accepts the same two spellings as validate_event but returns the kind; matching is exact and
// case-sensitive, so "Stats" fails.
Result<EventKind> parse_event_kind(std::string_view text) {
  if (text == "stats") return EventKind::Stats;
  if (text == "final") return EventKind::Final;
  std::string message = "invalid event kind: '";
  message.append(text);
  message += "' (expected 'stats' or 'final')";
  return failure(std::move(message));
}

// Checks emptiness, then length in bytes, then each byte in order, so the first offending byte
// decides the message.
Result<void> validate_tag(std::string_view tag) {
  if (tag.empty()) return failure("tag must not be empty");
  // A 65-byte tag fails here before any character check, even when every byte is allowed.
  if (tag.size() > max_tag_length)
    return failure("tag must be at most 64 characters, got " + std::to_string(tag.size()));
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      continue;
    // Show the whole character: the UTF-8 lead byte and its continuation bytes.
    const auto lead = static_cast<unsigned char>(c);
    // Length comes from the lead byte: for 'é' (0xC3 0xA9) the lead 0xC3 is at least 0xC0, so two
    // bytes are quoted; a stray continuation byte or a disallowed ASCII byte quotes only itself.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Clamps to the bytes left, so a sequence cut off at the tag's end never reads past it; a lone
    // 0xF0 as the last byte quotes just that byte.
    length = std::min(length, tag.size() - i);
    std::string message = "tag contains invalid character: '";
    message.append(tag.substr(i, length));
    message += '\'';
    return failure(std::move(message));
  }
  return {};
}

// Same accepted set as parse_event_kind, for callers that need only the check; the text goes into
// the message unchanged.
Result<void> validate_event(std::string_view event) {
  if (event == "stats" || event == "final") return {};
  std::string message = "event must be 'stats' or 'final', got '";
  message.append(event);
  message += '\'';
  return failure(std::move(message));
}

// Field by field in counter-name order; the brace initialiser depends on ClientStatsTotals
// declaring its fields in this same order.
ClientStatsTotals add_delta(const ClientStatsTotals& t, const ClientStatsTotals& d) noexcept {
  return {t.sent + d.sent,
          t.received + d.received,
          t.lost + d.lost,
          t.reordered + d.reordered,
          t.duplicated + d.duplicated,
          t.send_error + d.send_error,
          t.recv_error + d.recv_error,
          t.icmp_port_unreachable + d.icmp_port_unreachable,
          t.icmp_host_unreachable + d.icmp_host_unreachable,
          t.icmp_network_unreachable + d.icmp_network_unreachable};
}

// Inverse of add_delta: subtracting a delta that was added earlier restores the earlier totals
// exactly, because unsigned wrap cancels out.
ClientStatsTotals subtract_delta(const ClientStatsTotals& t, const ClientStatsTotals& d) noexcept {
  return {t.sent - d.sent,
          t.received - d.received,
          t.lost - d.lost,
          t.reordered - d.reordered,
          t.duplicated - d.duplicated,
          t.send_error - d.send_error,
          t.recv_error - d.recv_error,
          t.icmp_port_unreachable - d.icmp_port_unreachable,
          t.icmp_host_unreachable - d.icmp_host_unreachable,
          t.icmp_network_unreachable - d.icmp_network_unreachable};
}

ServerStatsTotals add_delta(const ServerStatsTotals& t, const ServerStatsTotals& d) noexcept {
  return {t.packets_received + d.packets_received,
          t.packets_sent + d.packets_sent,
          t.invalid_key + d.invalid_key,
          t.decode_error + d.decode_error,
          t.recv_error + d.recv_error,
          t.send_error + d.send_error};
}

ServerStatsTotals subtract_delta(const ServerStatsTotals& t, const ServerStatsTotals& d) noexcept {
  return {t.packets_received - d.packets_received,
          t.packets_sent - d.packets_sent,
          t.invalid_key - d.invalid_key,
          t.decode_error - d.decode_error,
          t.recv_error - d.recv_error,
          t.send_error - d.send_error};
}

namespace {

// Clamps at zero instead of wrapping: newer 5, older 8 gives 0 rather than 2^64 − 3.
constexpr std::uint64_t saturating_sub(std::uint64_t newer, std::uint64_t older) noexcept {
  return newer >= older ? newer - older : 0;
}

}  // namespace

// Only the ten counters are diffed; the rtt gauges, too_low, too_high and uptime_ms have no place
// in the totals.
ClientStatsTotals delta_to(const ClientStats& n, const ClientStats& o) noexcept {
  return {saturating_sub(n.sent, o.sent),
          saturating_sub(n.received, o.received),
          saturating_sub(n.lost, o.lost),
          saturating_sub(n.reordered, o.reordered),
          saturating_sub(n.duplicated, o.duplicated),
          saturating_sub(n.send_error, o.send_error),
          saturating_sub(n.recv_error, o.recv_error),
          saturating_sub(n.icmp_port_unreachable, o.icmp_port_unreachable),
          saturating_sub(n.icmp_host_unreachable, o.icmp_host_unreachable),
          saturating_sub(n.icmp_network_unreachable, o.icmp_network_unreachable)};
}

ServerStatsTotals delta_to(const ServerStats& n, const ServerStats& o) noexcept {
  return {saturating_sub(n.packets_received, o.packets_received),
          saturating_sub(n.packets_sent, o.packets_sent),
          saturating_sub(n.invalid_key, o.invalid_key),
          saturating_sub(n.decode_error, o.decode_error),
          saturating_sub(n.recv_error, o.recv_error),
          saturating_sub(n.send_error, o.send_error)};
}

// Linear scan over counter_names returning the pointer at the same index, so both arrays must list
// counters in the same order; the static_assert checks only their lengths.
std::uint64_t ClientStats::*ClientStats::counter_member(std::string_view name) noexcept {
  static constexpr std::uint64_t ClientStats::*members[] = {&ClientStats::sent,
                                                            &ClientStats::received,
                                                            &ClientStats::lost,
                                                            &ClientStats::reordered,
                                                            &ClientStats::duplicated,
                                                            &ClientStats::send_error,
                                                            &ClientStats::recv_error,
                                                            &ClientStats::icmp_port_unreachable,
                                                            &ClientStats::icmp_host_unreachable,
                                                            &ClientStats::icmp_network_unreachable};
  static_assert(std::size(members) == counter_names.size());
  for (std::size_t i = 0; i < counter_names.size(); ++i)
    if (counter_names[i] == name) return members[i];
  // No match, including a gauge name or a different letter case, gives null, which counter_field
  // turns into nullopt.
  return nullptr;
}

// Same lookup over the six server counters.
std::uint64_t ServerStats::*ServerStats::counter_member(std::string_view name) noexcept {
  static constexpr std::uint64_t ServerStats::*members[] = {
      &ServerStats::packets_received, &ServerStats::packets_sent, &ServerStats::invalid_key,
      &ServerStats::decode_error,     &ServerStats::recv_error,   &ServerStats::send_error};
  static_assert(std::size(members) == counter_names.size());
  for (std::size_t i = 0; i < counter_names.size(); ++i)
    if (counter_names[i] == name) return members[i];
  return nullptr;
}

}  // namespace kestrune
