#include "models/payload.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "models/timestamp.hpp"

namespace kestrune {
namespace {

namespace json = boost::json;

// One top-level member of the payload, reduced to what the field rules ask:
// strings keep their text, non-negative integers their value; every other
// value only its kind.
struct Member {
  enum class Kind : std::uint8_t { String, Unsigned, Other };
  std::string key;
  Kind kind = Kind::Other;
  std::string text;
  std::uint64_t number = 0;
};

// SAX handler that collects the members of a top-level object. Nested values
// are walked through but not kept: no field of either record is structured.
class MemberCollector {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<Member> members;
  bool top_level_not_object = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (!value(Member::Kind::Other, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!value(Member::Kind::Other, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ != 1) return true;
    text_.append(part.data(), part.size());
    Member& m = add(Member::Kind::String);
    m.text = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
    if (v < 0) return value(Member::Kind::Other, ec);
    return unsigned_value(static_cast<std::uint64_t>(v), ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
    return unsigned_value(v, ec);
  }
  // Fractions and exponents, and integers beyond 64 bits.
  bool on_double(double, json::string_view, json::error_code& ec) {
    return value(Member::Kind::Other, ec);
  }
  bool on_bool(bool, json::error_code& ec) { return value(Member::Kind::Other, ec); }
  bool on_null(json::error_code& ec) { return value(Member::Kind::Other, ec); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool not_object(json::error_code& ec) {
    top_level_not_object = true;
    ec = json::error::syntax;
    return false;
  }

  Member& add(Member::Kind kind) {
    Member& m = members.emplace_back();
    m.key = std::move(key_);
    m.kind = kind;
    key_.clear();
    return m;
  }

  bool value(Member::Kind kind, json::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) add(kind);
    return true;
  }

  bool unsigned_value(std::uint64_t v, json::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) add(Member::Kind::Unsigned).number = v;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::string text_;
};

// "{reason} at line L column C", counting lines and bytes up to the fault.
std::string describe_fault(std::string_view body, std::size_t offset, std::string_view reason) {
  offset = std::min(offset, body.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string message = "payload is not valid JSON: ";
  message.append(reason);
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(offset - line_start + 1);
  return message;
}

boost::system::result<std::vector<Member>, std::string> read_members(std::string_view body) {
  json::basic_parser<MemberCollector> parser(json::parse_options{});
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (parser.handler().top_level_not_object) {
    // Point at the value itself, not past it.
    const std::size_t start = std::min(body.find_first_not_of(" \t\r\n"), body.size());
    return describe_fault(body, start, "expected a JSON object");
  }
  if (ec) return describe_fault(body, consumed, ec.message());
  if (consumed != body.size()) return describe_fault(body, consumed, "trailing characters");
  return std::move(parser.handler().members);
}

// The later of two members with the same name counts.
const Member* find_last(const std::vector<Member>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

// Field rules of a record type: its members by name, how each is read, and
// whether it may be absent (then it stays 0).
template <class T>
struct Field {
  enum class Kind : std::uint8_t { Timestamp, Event, Unsigned };
  std::string_view name;
  Kind kind;
  std::uint64_t T::*member = nullptr;
  bool required = true;
};

template <class T>
constexpr Field<T> timestamp_field{"timestamp", Field<T>::Kind::Timestamp};
template <class T>
constexpr Field<T> event_field{"event", Field<T>::Kind::Event};
template <class T>
constexpr Field<T> number(std::string_view name, std::uint64_t T::*member, bool required = true) {
  return {name, Field<T>::Kind::Unsigned, member, required};
}

constexpr std::array<Field<ClientStats>, 22> client_fields = {
    timestamp_field<ClientStats>,
    event_field<ClientStats>,
    number("uptime_ms", &ClientStats::uptime_ms),
    number("sent", &ClientStats::sent),
    number("received", &ClientStats::received),
    number("rtt_avg_ns", &ClientStats::rtt_avg_ns),
    number("rtt_min_ns", &ClientStats::rtt_min_ns),
    number("rtt_max_ns", &ClientStats::rtt_max_ns),
    // Older senders do not emit the percentiles.
    number("rtt_p50_ns", &ClientStats::rtt_p50_ns, false),
    number("rtt_p90_ns", &ClientStats::rtt_p90_ns, false),
    number("rtt_p95_ns", &ClientStats::rtt_p95_ns, false),
    number("rtt_p99_ns", &ClientStats::rtt_p99_ns, false),
    number("lost", &ClientStats::lost),
    number("reordered", &ClientStats::reordered),
    number("duplicated", &ClientStats::duplicated),
    number("too_low", &ClientStats::too_low),
    number("too_high", &ClientStats::too_high),
    number("send_error", &ClientStats::send_error),
    number("recv_error", &ClientStats::recv_error),
    number("icmp_port_unreachable", &ClientStats::icmp_port_unreachable),
    number("icmp_host_unreachable", &ClientStats::icmp_host_unreachable),
    number("icmp_network_unreachable", &ClientStats::icmp_network_unreachable),
};

constexpr std::array<Field<ServerStats>, 9> server_fields = {
    timestamp_field<ServerStats>,
    event_field<ServerStats>,
    number("uptime_ms", &ServerStats::uptime_ms),
    number("packets_received", &ServerStats::packets_received),
    number("packets_sent", &ServerStats::packets_sent),
    number("invalid_key", &ServerStats::invalid_key),
    number("decode_error", &ServerStats::decode_error),
    number("recv_error", &ServerStats::recv_error),
    number("send_error", &ServerStats::send_error),
};

// The strict read: every member (but `tag`) must be a field, every required
// field present, every value of its field's type. Why a read failed is never
// reported, so the answer is only whether it succeeded.
template <class T, std::size_t N>
std::optional<T> read_record(const std::vector<Member>& members,
                             const std::array<Field<T>, N>& fields) {
  std::array<const Member*, N> given{};
  for (const Member& m : members) {
    if (m.key == "tag") continue;
    std::size_t i = 0;
    while (i < N && fields[i].name != m.key) ++i;
    if (i == N) return std::nullopt;
    given[i] = &m;  // a later duplicate replaces the earlier one
  }
  T record;
  for (std::size_t i = 0; i < N; ++i) {
    const Field<T>& field = fields[i];
    const Member* m = given[i];
    if (m == nullptr) {
      if (field.required) return std::nullopt;
      continue;
    }
    switch (field.kind) {
      case Field<T>::Kind::Timestamp: {
        if (m->kind != Member::Kind::String) return std::nullopt;
        auto nanos = rfc3339_to_nanos(m->text);
        if (!nanos) return std::nullopt;
        record.timestamp = *nanos;
        break;
      }
      case Field<T>::Kind::Event: {
        if (m->kind != Member::Kind::String) return std::nullopt;
        auto event = parse_event_kind(m->text);
        if (!event) return std::nullopt;
        record.event = *event;
        break;
      }
      case Field<T>::Kind::Unsigned:
        if (m->kind != Member::Kind::Unsigned) return std::nullopt;
        record.*field.member = m->number;
        break;
    }
  }
  return record;
}

// The text of a string member, or null when absent or not a string.
const std::string* string_member(const std::vector<Member>& members, std::string_view key) {
  const Member* m = find_last(members, key);
  return m != nullptr && m->kind == Member::Kind::String ? &m->text : nullptr;
}

}  // namespace

boost::system::result<ParsedPayload, std::string> parse_pingrove_payload(std::string_view body) {
  auto read = read_members(body);
  if (!read) return std::move(read.error());
  const std::vector<Member>& members = *read;

  const std::string* tag = string_member(members, "tag");
  if (tag == nullptr) return std::string("missing required field: tag");
  if (auto valid = validate_tag(*tag); !valid) return std::move(valid.error());

  const std::string* timestamp = string_member(members, "timestamp");
  if (timestamp == nullptr) return std::string("missing required field: timestamp");
  if (auto valid = validate_timestamp(*timestamp); !valid) return std::move(valid.error());

  const std::string* event = string_member(members, "event");
  if (event == nullptr) return std::string("missing required field: event");
  if (auto valid = validate_event(*event); !valid) return std::move(valid.error());

  if (auto client = read_record(members, client_fields))
    return ParsedPayload(ClientPayload{*tag, *client});
  if (auto server = read_record(members, server_fields))
    return ParsedPayload(ServerPayload{*tag, *server});

  std::string message = "payload matched neither client nor server schema (tag='";
  message += *tag;
  message += "', event='";
  message += *event;
  message += "')";
  return message;
}

}  // namespace kestrune
