/*
 * Writes stats records and counter totals as JSON, either appended straight to a string or built
 * as boost::json objects. The string writers fill a fixed stack buffer through the put helpers,
 * each of which returns the position after what it wrote, and append the buffer to `out` in one
 * call at the end. put_tag is the only step that may flush early: it does so when a tag has to be
 * escaped. Every writer emits keys in ascending order, with optional `delta` and `sequence`
 * members slotted into their sorted places.
 */
#include "models/record_json.hpp"

#include <charconv>
#include <cstring>

#include <boost/json/object.hpp>

#include "models/timestamp.hpp"
#include "platform/json.hpp"

namespace kestrune {
namespace {

// Straight-line writing into a stack buffer that is then appended in one piece:
// no per-field capacity checks, no zero-filling of the output.
template <std::size_t N>
inline char* put(char* p, const char (&literal)[N]) noexcept {
  // Copies N - 1 bytes so the literal's terminating NUL is left out: put(p, ",\"sent\":") writes 8
  // bytes.
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

// Twenty bytes is enough for the widest value, 18446744073709551615, so to_chars cannot run out of
// room and `ptr` is always the end of the digits.
inline char* put_u64(char* p, std::uint64_t value) noexcept {
  return std::to_chars(p, p + 20, value).ptr;
}

// EventKind::Final writes "final" and every other kind writes "stats"; both words are five
// letters, so a fixed copy of 5 bytes serves both.
inline char* put_event(char* p, EventKind event) noexcept {
  *p++ = '"';
  std::memcpy(p, event == EventKind::Final ? "final" : "stats", 5);
  p += 5;
  *p++ = '"';
  return p;
}

// write_rfc3339 returns the position after the text it wrote, which is where the closing quote
// goes.
inline char* put_timestamp(char* p, std::int64_t nanos) noexcept {
  *p++ = '"';
  p = write_rfc3339(p, nanos);
  *p++ = '"';
  return p;
}

// Letters, digits, '-' and '_' never need JSON escaping, so a tag made only of these can be copied
// between quotes as it stands.
constexpr bool is_plain_tag_char(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Stored tags are validated, so they are copied as they are; anything else
// (longer, or with characters that may need escaping) is flushed and escaped.
constexpr std::size_t inline_tag_limit = max_tag_length;

// Returns where the caller should keep writing. On the plain path the quoted tag is placed in the
// buffer after `p`; for example "probe-1" adds 9 bytes. Otherwise everything written so far is
// flushed to `out`, the escaped tag is appended after it, and writing resumes at the start of the
// buffer, so the caller's final append still lands in order.
inline char* put_tag(std::string& out, char* buffer, char* p, std::string_view tag) {
  // A tag longer than max_tag_length takes the escaping path even if every character is plain, so
  // the buffer's size bound always holds.
  bool plain = tag.size() <= inline_tag_limit;
  for (std::size_t i = 0; plain && i < tag.size(); ++i)
    plain = is_plain_tag_char(static_cast<unsigned char>(tag[i]));
  if (plain) {
    *p++ = '"';
    std::memcpy(p, tag.data(), tag.size());
    p += tag.size();
    *p++ = '"';
    return p;
  }
  // The flush must come before the escaped tag, or the tag would land in `out` ahead of the
  // members that precede it.
  out.append(buffer, p);
  platform::json::append_string(out, tag);
  return buffer;
}

// The longest record (client, every number 20 digits, delta and sequence
// present, a 64-byte tag) is 891 bytes; longer tags are appended directly.
constexpr std::size_t record_buffer_size = 1024;

}  // namespace

void write_record_json(std::string& out, const ClientStats& r, std::string_view tag,
                       std::optional<std::uint64_t> sequence, std::optional<std::uint64_t> delta) {
  // The buffer is left uninitialised, because only bytes up to `p` are ever appended.
  char buffer[record_buffer_size];
  char* p = buffer;
  // "delta" sorts before "duplicated", so when present it opens the object.
  if (delta) {
    p = put(p, "{\"delta\":");
    p = put_u64(p, *delta);
    p = put(p, ",\"duplicated\":");
  } else {
    p = put(p, "{\"duplicated\":");
  }
  p = put_u64(p, r.duplicated);
  p = put(p, ",\"event\":");
  p = put_event(p, r.event);
  p = put(p, ",\"icmp_host_unreachable\":");
  p = put_u64(p, r.icmp_host_unreachable);
  p = put(p, ",\"icmp_network_unreachable\":");
  p = put_u64(p, r.icmp_network_unreachable);
  p = put(p, ",\"icmp_port_unreachable\":");
  p = put_u64(p, r.icmp_port_unreachable);
  p = put(p, ",\"lost\":");
  p = put_u64(p, r.lost);
  p = put(p, ",\"received\":");
  p = put_u64(p, r.received);
  p = put(p, ",\"recv_error\":");
  p = put_u64(p, r.recv_error);
  p = put(p, ",\"reordered\":");
  p = put_u64(p, r.reordered);
  p = put(p, ",\"rtt_avg_ns\":");
  p = put_u64(p, r.rtt_avg_ns);
  p = put(p, ",\"rtt_max_ns\":");
  p = put_u64(p, r.rtt_max_ns);
  p = put(p, ",\"rtt_min_ns\":");
  p = put_u64(p, r.rtt_min_ns);
  p = put(p, ",\"rtt_p50_ns\":");
  p = put_u64(p, r.rtt_p50_ns);
  p = put(p, ",\"rtt_p90_ns\":");
  p = put_u64(p, r.rtt_p90_ns);
  p = put(p, ",\"rtt_p95_ns\":");
  p = put_u64(p, r.rtt_p95_ns);
  p = put(p, ",\"rtt_p99_ns\":");
  p = put_u64(p, r.rtt_p99_ns);
  p = put(p, ",\"send_error\":");
  p = put_u64(p, r.send_error);
  p = put(p, ",\"sent\":");
  p = put_u64(p, r.sent);
  // "sequence" falls between "sent" and "tag" in key order.
  if (sequence) {
    p = put(p, ",\"sequence\":");
    p = put_u64(p, *sequence);
  }
  p = put(p, ",\"tag\":");
  // After an escaped tag, `p` is back at `buffer`, so the rest of the record is written over the
  // part that was already flushed.
  p = put_tag(out, buffer, p, tag);
  p = put(p, ",\"timestamp\":");
  p = put_timestamp(p, r.timestamp);
  p = put(p, ",\"too_high\":");
  p = put_u64(p, r.too_high);
  p = put(p, ",\"too_low\":");
  p = put_u64(p, r.too_low);
  p = put(p, ",\"uptime_ms\":");
  p = put_u64(p, r.uptime_ms);
  *p++ = '}';
  // Appends only the bytes still in the buffer; if the tag was escaped, these are the members that
  // follow it.
  out.append(buffer, p);
}

void write_record_json(std::string& out, const ServerStats& r, std::string_view tag,
                       std::optional<std::uint64_t> sequence, std::optional<std::uint64_t> delta) {
  char buffer[record_buffer_size];
  char* p = buffer;
  p = put(p, "{\"decode_error\":");
  p = put_u64(p, r.decode_error);
  // In a server record, "delta" sorts after "decode_error", so it comes second rather than first.
  if (delta) {
    p = put(p, ",\"delta\":");
    p = put_u64(p, *delta);
  }
  p = put(p, ",\"event\":");
  p = put_event(p, r.event);
  p = put(p, ",\"invalid_key\":");
  p = put_u64(p, r.invalid_key);
  p = put(p, ",\"packets_received\":");
  p = put_u64(p, r.packets_received);
  p = put(p, ",\"packets_sent\":");
  p = put_u64(p, r.packets_sent);
  p = put(p, ",\"recv_error\":");
  p = put_u64(p, r.recv_error);
  p = put(p, ",\"send_error\":");
  p = put_u64(p, r.send_error);
  if (sequence) {
    p = put(p, ",\"sequence\":");
    p = put_u64(p, *sequence);
  }
  p = put(p, ",\"tag\":");
  p = put_tag(out, buffer, p, tag);
  p = put(p, ",\"timestamp\":");
  p = put_timestamp(p, r.timestamp);
  p = put(p, ",\"uptime_ms\":");
  p = put_u64(p, r.uptime_ms);
  *p++ = '}';
  out.append(buffer, p);
}

void write_totals_json(std::string& out, const ClientStatsTotals& t) {
  // Sized for ten counters of up to 20 digits each, plus their keys.
  char buffer[512];
  char* p = buffer;
  p = put(p, "{\"duplicated\":");
  p = put_u64(p, t.duplicated);
  p = put(p, ",\"icmp_host_unreachable\":");
  p = put_u64(p, t.icmp_host_unreachable);
  p = put(p, ",\"icmp_network_unreachable\":");
  p = put_u64(p, t.icmp_network_unreachable);
  p = put(p, ",\"icmp_port_unreachable\":");
  p = put_u64(p, t.icmp_port_unreachable);
  p = put(p, ",\"lost\":");
  p = put_u64(p, t.lost);
  p = put(p, ",\"received\":");
  p = put_u64(p, t.received);
  p = put(p, ",\"recv_error\":");
  p = put_u64(p, t.recv_error);
  p = put(p, ",\"reordered\":");
  p = put_u64(p, t.reordered);
  p = put(p, ",\"send_error\":");
  p = put_u64(p, t.send_error);
  p = put(p, ",\"sent\":");
  p = put_u64(p, t.sent);
  *p++ = '}';
  out.append(buffer, p);
}

void write_totals_json(std::string& out, const ServerStatsTotals& t) {
  // Sized for six counters of up to 20 digits each, plus their keys.
  char buffer[320];
  char* p = buffer;
  p = put(p, "{\"decode_error\":");
  p = put_u64(p, t.decode_error);
  p = put(p, ",\"invalid_key\":");
  p = put_u64(p, t.invalid_key);
  p = put(p, ",\"packets_received\":");
  p = put_u64(p, t.packets_received);
  p = put(p, ",\"packets_sent\":");
  p = put_u64(p, t.packets_sent);
  p = put(p, ",\"recv_error\":");
  p = put_u64(p, t.recv_error);
  p = put(p, ",\"send_error\":");
  p = put_u64(p, t.send_error);
  *p++ = '}';
  out.append(buffer, p);
}

namespace {

// Keys are inserted in ascending order, so a plain serialisation of these
// documents is already sorted.
boost::json::object record_object(const ClientStats& r, std::string_view tag,
                                  std::optional<std::uint64_t> sequence) {
  boost::json::object o;
  // Room for the 23 fixed members plus `sequence`, so emplace never has to grow the object.
  o.reserve(24);
  o.emplace("duplicated", r.duplicated);
  // The object form takes its event text from event_kind_text, whereas the string writer uses
  // put_event.
  o.emplace("event", event_kind_text(r.event));
  o.emplace("icmp_host_unreachable", r.icmp_host_unreachable);
  o.emplace("icmp_network_unreachable", r.icmp_network_unreachable);
  o.emplace("icmp_port_unreachable", r.icmp_port_unreachable);
  o.emplace("lost", r.lost);
  o.emplace("received", r.received);
  o.emplace("recv_error", r.recv_error);
  o.emplace("reordered", r.reordered);
  o.emplace("rtt_avg_ns", r.rtt_avg_ns);
  o.emplace("rtt_max_ns", r.rtt_max_ns);
  o.emplace("rtt_min_ns", r.rtt_min_ns);
  o.emplace("rtt_p50_ns", r.rtt_p50_ns);
  o.emplace("rtt_p90_ns", r.rtt_p90_ns);
  o.emplace("rtt_p95_ns", r.rtt_p95_ns);
  o.emplace("rtt_p99_ns", r.rtt_p99_ns);
  o.emplace("send_error", r.send_error);
  o.emplace("sent", r.sent);
  // Emplacing in this order keeps `sequence` in its sorted place between "sent" and "tag".
  if (sequence) o.emplace("sequence", *sequence);
  o.emplace("tag", tag);
  o.emplace("timestamp", nanos_to_rfc3339(r.timestamp));
  o.emplace("too_high", r.too_high);
  o.emplace("too_low", r.too_low);
  o.emplace("uptime_ms", r.uptime_ms);
  return o;
}

boost::json::object record_object(const ServerStats& r, std::string_view tag,
                                  std::optional<std::uint64_t> sequence) {
  boost::json::object o;
  // Room for the 10 fixed members plus `sequence`.
  o.reserve(11);
  o.emplace("decode_error", r.decode_error);
  o.emplace("event", event_kind_text(r.event));
  o.emplace("invalid_key", r.invalid_key);
  o.emplace("packets_received", r.packets_received);
  o.emplace("packets_sent", r.packets_sent);
  o.emplace("recv_error", r.recv_error);
  o.emplace("send_error", r.send_error);
  if (sequence) o.emplace("sequence", *sequence);
  o.emplace("tag", tag);
  o.emplace("timestamp", nanos_to_rfc3339(r.timestamp));
  o.emplace("uptime_ms", r.uptime_ms);
  return o;
}

}  // namespace

// The object forms never carry `delta`; only the string writers take one.
boost::json::object to_json_with_tag(const ClientStats& record, std::string_view tag) {
  return record_object(record, tag, std::nullopt);
}

boost::json::object to_json_with_tag(const ServerStats& record, std::string_view tag) {
  return record_object(record, tag, std::nullopt);
}

// The sequence is always present in this form, so the object holds all 24 client members.
boost::json::object to_json_with_tag_and_sequence(const ClientStats& record, std::string_view tag,
                                                  std::uint64_t sequence) {
  return record_object(record, tag, sequence);
}

boost::json::object to_json_with_tag_and_sequence(const ServerStats& record, std::string_view tag,
                                                  std::uint64_t sequence) {
  return record_object(record, tag, sequence);
}

// Totals carry only the ten counters, with no gauges, tag, timestamp or event; the reserve is
// exact.
boost::json::object totals_to_json(const ClientStatsTotals& t) {
  boost::json::object o;
  o.reserve(10);
  o.emplace("duplicated", t.duplicated);
  o.emplace("icmp_host_unreachable", t.icmp_host_unreachable);
  o.emplace("icmp_network_unreachable", t.icmp_network_unreachable);
  o.emplace("icmp_port_unreachable", t.icmp_port_unreachable);
  o.emplace("lost", t.lost);
  o.emplace("received", t.received);
  o.emplace("recv_error", t.recv_error);
  o.emplace("reordered", t.reordered);
  o.emplace("send_error", t.send_error);
  o.emplace("sent", t.sent);
  return o;
}

// The six server counters, in the same order as the string writer for server totals.
boost::json::object totals_to_json(const ServerStatsTotals& t) {
  boost::json::object o;
  o.reserve(6);
  o.emplace("decode_error", t.decode_error);
  o.emplace("invalid_key", t.invalid_key);
  o.emplace("packets_received", t.packets_received);
  o.emplace("packets_sent", t.packets_sent);
  o.emplace("recv_error", t.recv_error);
  o.emplace("send_error", t.send_error);
  return o;
}

}  // namespace kestrune
