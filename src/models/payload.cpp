#include "models/payload.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "models/timestamp.hpp"
#include "platform/json_decode.hpp"

namespace kestrune {

using platform::failure;
using platform::Result;
namespace pjson = platform::json;

namespace {

namespace bjson = boost::json;

// One top-level member of the payload: its name and value as the field rules
// take it. Strings own their text here; nested objects and arrays keep only
// their kind, since no field of either record is structured.
struct Member {
  std::string key;
  pjson::Value::Kind kind = pjson::Value::Kind::Null;
  std::string text;  // String: decoded contents
  bool boolean = false;
  std::int64_t signed_integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;

  pjson::Value value() const {
    pjson::Value v;
    v.kind = kind;
    v.boolean = boolean;
    v.signed_integer = signed_integer;
    v.unsigned_integer = unsigned_integer;
    v.floating = floating;
    v.text = text;
    return v;
  }
};

// SAX handler that collects the members of the top-level object, all of them,
// duplicates included: which members count is decided afterwards.
class MemberCollector {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  MemberCollector() { members.reserve(32); }  // a full client payload has 23

  std::vector<Member> members;
  bool top_level_not_object = false;

  bool on_document_begin(bjson::error_code&) { return true; }
  bool on_document_end(bjson::error_code&) { return true; }

  bool on_object_begin(bjson::error_code& ec) {
    if (depth_++ == 0) return true;
    return structured(pjson::Value::Kind::Object, ec);
  }
  bool on_object_end(std::size_t, bjson::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bjson::error_code& ec) {
    if (depth_++ == 0) return not_object(ec);
    return structured(pjson::Value::Kind::Array, ec);
  }
  bool on_array_end(std::size_t, bjson::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(bjson::string_view part, std::size_t, bjson::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bjson::string_view part, std::size_t, bjson::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }

  bool on_string_part(bjson::string_view part, std::size_t, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(bjson::string_view part, std::size_t, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) {
      text_.append(part.data(), part.size());
      add(pjson::Value::Kind::String).text = std::move(text_);
      text_.clear();
    }
    return true;
  }

  bool on_number_part(bjson::string_view, bjson::error_code&) { return true; }
  bool on_int64(std::int64_t v, bjson::string_view text, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ != 1) return true;
    // As everywhere in our JSON reading, "-0" is a negative float, not an integer.
    if (v == 0 && !text.empty() && text[0] == '-') return on_double(-0.0, text, ec);
    if (v >= 0) return on_uint64(static_cast<std::uint64_t>(v), text, ec);
    add(pjson::Value::Kind::Signed).signed_integer = v;
    return true;
  }
  bool on_uint64(std::uint64_t v, bjson::string_view text, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ != 1) return true;
    add(pjson::Value::Kind::Unsigned).unsigned_integer = v;
    return true;
  }
  // Fractions, exponents, and integers beyond 64 bits.
  bool on_double(double v, bjson::string_view text, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ != 1) return true;
    add(pjson::Value::Kind::Float).floating = v;
    return true;
  }
  bool on_bool(bool v, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) add(pjson::Value::Kind::Bool).boolean = v;
    return true;
  }
  bool on_null(bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) add(pjson::Value::Kind::Null);
    return true;
  }

  bool on_comment_part(bjson::string_view, bjson::error_code&) { return true; }
  bool on_comment(bjson::string_view, bjson::error_code&) { return true; }

 private:
  bool not_object(bjson::error_code& ec) {
    top_level_not_object = true;
    ec = bjson::error::syntax;
    return false;
  }

  // An object or array value opened at `depth_` (already counted).
  bool structured(pjson::Value::Kind kind, bjson::error_code&) {
    if (depth_ == 2) add(kind);
    return true;
  }

  Member& add(pjson::Value::Kind kind) {
    Member& m = members.emplace_back();
    m.key = std::move(key_);
    m.kind = kind;
    key_.clear();
    return m;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::string text_;
};

// "{reason} at line L column C", the column of the byte at `offset`.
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

Result<std::vector<Member>> read_members(std::string_view body) {
  bjson::basic_parser<MemberCollector> parser(bjson::parse_options{});
  bjson::error_code ec;
  const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (parser.handler().top_level_not_object) {
    // Point at the value itself, not past it.
    const std::size_t start = std::min(body.find_first_not_of(" \t\r\n"), body.size());
    return failure(describe_fault(body, start, "expected a JSON object"));
  }
  if (ec) return failure(describe_fault(body, consumed, ec.message()));
  if (consumed != body.size())
    return failure(describe_fault(body, consumed, "trailing characters"));
  return std::move(parser.handler().members);
}

// The later of two members with the same name counts.
const Member* find_last(const std::vector<Member>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

// The text of a string member, or null when absent or not a string.
const std::string* string_member(const std::vector<Member>& members, std::string_view key) {
  const Member* m = find_last(members, key);
  return m != nullptr && m->kind == pjson::Value::Kind::String ? &m->text : nullptr;
}

// ---------------------------------------------------------------------------
// Field rules of the two record types.

pjson::Conversion read_timestamp(const pjson::Value& value, std::int64_t& out) {
  if (value.kind != pjson::Value::Kind::String) return pjson::Conversion::InvalidType;
  auto nanos = rfc3339_to_nanos(value.text);
  if (!nanos) return pjson::Conversion::InvalidValue;
  out = *nanos;
  return pjson::Conversion::Ok;
}

pjson::Conversion read_event(const pjson::Value& value, EventKind& out) {
  if (value.kind != pjson::Value::Kind::String) return pjson::Conversion::InvalidType;
  auto kind = parse_event_kind(value.text);
  if (!kind) return pjson::Conversion::InvalidValue;
  out = *kind;
  return pjson::Conversion::Ok;
}

// Absent means 0, for the fields older senders do not emit.
template <class T>
pjson::Field<T> defaults_to_zero(pjson::Field<T> field) {
  field.def.required = false;
  return field;
}

const pjson::Schema& client_schema() {
  static const pjson::Schema schema = pjson::Schema::of<ClientStats>(
      "ClientStats",
      {
          pjson::custom<&ClientStats::timestamp, &read_timestamp>("timestamp",
                                                                  "an RFC 3339 date-time"),
          pjson::custom<&ClientStats::event, &read_event>("event", "`stats` or `final`"),
          pjson::field<&ClientStats::uptime_ms>("uptime_ms"),
          pjson::field<&ClientStats::sent>("sent"),
          pjson::field<&ClientStats::received>("received"),
          pjson::field<&ClientStats::rtt_avg_ns>("rtt_avg_ns"),
          pjson::field<&ClientStats::rtt_min_ns>("rtt_min_ns"),
          pjson::field<&ClientStats::rtt_max_ns>("rtt_max_ns"),
          defaults_to_zero(pjson::field<&ClientStats::rtt_p50_ns>("rtt_p50_ns")),
          defaults_to_zero(pjson::field<&ClientStats::rtt_p90_ns>("rtt_p90_ns")),
          defaults_to_zero(pjson::field<&ClientStats::rtt_p95_ns>("rtt_p95_ns")),
          defaults_to_zero(pjson::field<&ClientStats::rtt_p99_ns>("rtt_p99_ns")),
          pjson::field<&ClientStats::lost>("lost"),
          pjson::field<&ClientStats::reordered>("reordered"),
          pjson::field<&ClientStats::duplicated>("duplicated"),
          pjson::field<&ClientStats::too_low>("too_low"),
          pjson::field<&ClientStats::too_high>("too_high"),
          pjson::field<&ClientStats::send_error>("send_error"),
          pjson::field<&ClientStats::recv_error>("recv_error"),
          pjson::field<&ClientStats::icmp_port_unreachable>("icmp_port_unreachable"),
          pjson::field<&ClientStats::icmp_host_unreachable>("icmp_host_unreachable"),
          pjson::field<&ClientStats::icmp_network_unreachable>("icmp_network_unreachable"),
      });
  return schema;
}

const pjson::Schema& server_schema() {
  static const pjson::Schema schema = pjson::Schema::of<ServerStats>(
      "ServerStats",
      {
          pjson::custom<&ServerStats::timestamp, &read_timestamp>("timestamp",
                                                                  "an RFC 3339 date-time"),
          pjson::custom<&ServerStats::event, &read_event>("event", "`stats` or `final`"),
          pjson::field<&ServerStats::uptime_ms>("uptime_ms"),
          pjson::field<&ServerStats::packets_received>("packets_received"),
          pjson::field<&ServerStats::packets_sent>("packets_sent"),
          pjson::field<&ServerStats::invalid_key>("invalid_key"),
          pjson::field<&ServerStats::decode_error>("decode_error"),
          pjson::field<&ServerStats::recv_error>("recv_error"),
          pjson::field<&ServerStats::send_error>("send_error"),
      });
  return schema;
}

// The strict read of the members but `tag`: every member must be a field,
// every required field present, every value of its field's type. Duplicates
// are settled first (the later counts), so an earlier value never decides.
// Why a read failed is never reported; only whether it succeeded.
template <class T>
std::optional<T> read_record(const std::vector<Member>& members, const pjson::Schema& schema) {
  const auto fields = schema.fields();
  std::vector<const Member*> given(fields.size(), nullptr);
  for (const Member& m : members) {
    if (m.key == "tag") continue;
    // Lengths first: most names differ in length, so few bytes are compared.
    std::size_t i = 0;
    while (i < fields.size() && (fields[i].name.size() != m.key.size() || fields[i].name != m.key))
      ++i;
    if (i == fields.size()) return std::nullopt;
    given[i] = &m;
  }
  T record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (given[i] == nullptr) {
      if (fields[i].required) return std::nullopt;
      continue;
    }
    if (fields[i].assign(&record, given[i]->value()) != pjson::Conversion::Ok) return std::nullopt;
  }
  return record;
}

}  // namespace

Result<ParsedPayload> parse_pingrove_payload(std::string_view body) {
  auto read = read_members(body);
  if (!read) return failure(read.error());
  const std::vector<Member>& members = *read;

  const std::string* tag = string_member(members, "tag");
  if (tag == nullptr) return failure("missing required field: tag");
  if (auto valid = validate_tag(*tag); !valid) return failure(valid.error());

  const std::string* timestamp = string_member(members, "timestamp");
  if (timestamp == nullptr) return failure("missing required field: timestamp");
  if (auto valid = validate_timestamp(*timestamp); !valid) return failure(valid.error());

  const std::string* event = string_member(members, "event");
  if (event == nullptr) return failure("missing required field: event");
  if (auto valid = validate_event(*event); !valid) return failure(valid.error());

  if (auto client = read_record<ClientStats>(members, client_schema()))
    return ParsedPayload(ClientPayload{*tag, *client});
  if (auto server = read_record<ServerStats>(members, server_schema()))
    return ParsedPayload(ServerPayload{*tag, *server});

  std::string message = "payload matched neither client nor server schema (tag='";
  message += *tag;
  message += "', event='";
  message += *event;
  message += "')";
  return failure(std::move(message));
}

}  // namespace kestrune
