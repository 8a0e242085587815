#include "models/payload.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>

#include "models/timestamp.hpp"
#include "platform/json_decode.hpp"

namespace kestrune {

using platform::failure;
using platform::Result;
namespace pjson = platform::json;

namespace {

namespace bjson = boost::json;

// Every member name either record type knows, plus `tag`. Payload members are
// identified by these numbers while the body is read, so the reader keeps no
// names and allocates nothing for them.
enum class Name : std::uint8_t {
  Tag,
  Timestamp,
  Event,
  UptimeMs,
  Sent,
  Received,
  RttAvgNs,
  RttMinNs,
  RttMaxNs,
  RttP50Ns,
  RttP90Ns,
  RttP95Ns,
  RttP99Ns,
  Lost,
  Reordered,
  Duplicated,
  TooLow,
  TooHigh,
  SendError,
  RecvError,
  IcmpPortUnreachable,
  IcmpHostUnreachable,
  IcmpNetworkUnreachable,
  PacketsReceived,
  PacketsSent,
  InvalidKey,
  DecodeError,
  Count,
  Unknown = Count,
};

constexpr std::size_t name_count = static_cast<std::size_t>(Name::Count);

constexpr std::array<std::string_view, name_count> names = {
    "tag",
    "timestamp",
    "event",
    "uptime_ms",
    "sent",
    "received",
    "rtt_avg_ns",
    "rtt_min_ns",
    "rtt_max_ns",
    "rtt_p50_ns",
    "rtt_p90_ns",
    "rtt_p95_ns",
    "rtt_p99_ns",
    "lost",
    "reordered",
    "duplicated",
    "too_low",
    "too_high",
    "send_error",
    "recv_error",
    "icmp_port_unreachable",
    "icmp_host_unreachable",
    "icmp_network_unreachable",
    "packets_received",
    "packets_sent",
    "invalid_key",
    "decode_error",
};

constexpr std::size_t longest_name = 24;  // icmp_network_unreachable

using NameSet = std::uint32_t;
static_assert(name_count <= 32);

constexpr NameSet bit(Name name) {
  return NameSet{1} << static_cast<unsigned>(name);
}

// The unsigned fields of each record type and where they live.
struct UnsignedField {
  Name name;
  std::size_t offset;
};

constexpr std::array<UnsignedField, 20> client_unsigned = {{
    {Name::UptimeMs, offsetof(ClientStats, uptime_ms)},
    {Name::Sent, offsetof(ClientStats, sent)},
    {Name::Received, offsetof(ClientStats, received)},
    {Name::RttAvgNs, offsetof(ClientStats, rtt_avg_ns)},
    {Name::RttMinNs, offsetof(ClientStats, rtt_min_ns)},
    {Name::RttMaxNs, offsetof(ClientStats, rtt_max_ns)},
    {Name::RttP50Ns, offsetof(ClientStats, rtt_p50_ns)},
    {Name::RttP90Ns, offsetof(ClientStats, rtt_p90_ns)},
    {Name::RttP95Ns, offsetof(ClientStats, rtt_p95_ns)},
    {Name::RttP99Ns, offsetof(ClientStats, rtt_p99_ns)},
    {Name::Lost, offsetof(ClientStats, lost)},
    {Name::Reordered, offsetof(ClientStats, reordered)},
    {Name::Duplicated, offsetof(ClientStats, duplicated)},
    {Name::TooLow, offsetof(ClientStats, too_low)},
    {Name::TooHigh, offsetof(ClientStats, too_high)},
    {Name::SendError, offsetof(ClientStats, send_error)},
    {Name::RecvError, offsetof(ClientStats, recv_error)},
    {Name::IcmpPortUnreachable, offsetof(ClientStats, icmp_port_unreachable)},
    {Name::IcmpHostUnreachable, offsetof(ClientStats, icmp_host_unreachable)},
    {Name::IcmpNetworkUnreachable, offsetof(ClientStats, icmp_network_unreachable)},
}};

constexpr std::array<UnsignedField, 7> server_unsigned = {{
    {Name::UptimeMs, offsetof(ServerStats, uptime_ms)},
    {Name::PacketsReceived, offsetof(ServerStats, packets_received)},
    {Name::PacketsSent, offsetof(ServerStats, packets_sent)},
    {Name::InvalidKey, offsetof(ServerStats, invalid_key)},
    {Name::DecodeError, offsetof(ServerStats, decode_error)},
    {Name::RecvError, offsetof(ServerStats, recv_error)},
    {Name::SendError, offsetof(ServerStats, send_error)},
}};

// Which members each record type accepts (tag aside) and which it requires:
// everything but the four percentile gauges of a client record.
template <std::size_t N>
constexpr NameSet set_of(const std::array<UnsignedField, N>& fields) {
  NameSet set = bit(Name::Timestamp) | bit(Name::Event);
  for (const auto& f : fields) set |= bit(f.name);
  return set;
}
constexpr NameSet client_allowed = set_of(client_unsigned);
constexpr NameSet client_required = client_allowed & ~(bit(Name::RttP50Ns) | bit(Name::RttP90Ns) |
                                                       bit(Name::RttP95Ns) | bit(Name::RttP99Ns));
constexpr NameSet server_allowed = set_of(server_unsigned);
constexpr NameSet server_required = server_allowed;

// Member names by a hash of their length and three of their characters, which
// no two names share (checked while compiling): one table look-up and one
// comparison per member, whatever the name's length.
constexpr std::size_t name_table_size = 128;

constexpr std::size_t name_hash(std::string_view key) noexcept {
  const auto at = [key](std::size_t i) -> std::size_t {
    return static_cast<unsigned char>(key[std::min(i, key.size() - 1)]);
  };
  return (key.size() * 27 + at(0) * 9 + at(5) * 3 + at(6)) % name_table_size;
}

constexpr auto names_by_hash = [] {
  std::array<Name, name_table_size> table{};
  table.fill(Name::Unknown);
  for (std::size_t i = 0; i < name_count; ++i) {
    Name& entry = table[name_hash(names[i])];
    if (entry != Name::Unknown) throw "two member names share a hash: change the hash";
    entry = static_cast<Name>(i);
  }
  return table;
}();

// Whether the `n` bytes at `a` and `b` are the same, for names of up to 24
// bytes: a few overlapping word loads instead of a call to memcmp.
bool same_name(const char* a, const char* b, std::size_t n) noexcept {
  const auto differ = [&](std::size_t at, auto word) {
    decltype(word) x;
    decltype(word) y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x != y;
  };
  if (n >= 8) {
    return !differ(0, std::uint64_t{}) && !differ(n - 8, std::uint64_t{}) &&
           (n <= 16 || !differ(8, std::uint64_t{}));
  }
  if (n >= 4) return !differ(0, std::uint32_t{}) && !differ(n - 4, std::uint32_t{});
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
static_assert(longest_name <= 24, "same_name compares at most three words");

Name name_of(std::string_view key) noexcept {
  if (key.empty() || key.size() > longest_name) return Name::Unknown;
  const Name candidate = names_by_hash[name_hash(key)];
  if (candidate == Name::Unknown) return Name::Unknown;
  const std::string_view name = names[static_cast<std::size_t>(candidate)];
  if (name.size() != key.size() || !same_name(name.data(), key.data(), key.size())) {
    return Name::Unknown;
  }
  return candidate;
}

// The first byte from `p` on that is a quote, a backslash, a control
// character or not ASCII (or `end`): sixteen bytes at a time where SSE2 is.
const char* skip_plain_ascii(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 up are negative, so below ' ' as well.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    if (const int mask = _mm_movemask_epi8(stop))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// The value of one top-level member, as the field rules take it.
struct Slot {
  pjson::Value::Kind kind = pjson::Value::Kind::Null;
  std::uint64_t number = 0;  // Unsigned
  std::string_view text;     // String: decoded contents (tag, timestamp and event only)
};

// SAX handler that files each top-level member under its name; a later member
// of the same name replaces the earlier one. Strings are kept only for the
// three members whose text is read, and then as views of the body where they
// need no unescaping.
class PayloadReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit PayloadReader(std::string_view body) noexcept : body_(body) {}

  std::array<Slot, name_count> slots{};
  NameSet present = 0;
  bool unknown_member = false;
  bool top_level_not_object = false;

  bool on_document_begin(bjson::error_code&) { return true; }
  bool on_document_end(bjson::error_code&) { return true; }

  bool on_object_begin(bjson::error_code&) {
    if (depth_++ == 0) return true;
    if (depth_ == 2) set(pjson::Value::Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, bjson::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bjson::error_code& ec) {
    if (depth_++ == 0) return not_object(ec);
    if (depth_ == 2) set(pjson::Value::Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t, bjson::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(bjson::string_view part, std::size_t, bjson::error_code&) {
    if (depth_ == 1) append_key(part);
    return true;
  }
  bool on_key(bjson::string_view part, std::size_t, bjson::error_code&) {
    if (depth_ == 1) {
      if (key_length_ == 0) {
        // The whole key in one piece, as it nearly always is.
        key_ = name_of(std::string_view(part.data(), part.size()));
      } else {
        append_key(part);
        key_ = key_length_ > longest_name ? Name::Unknown
                                          : name_of(std::string_view(key_text_, key_length_));
      }
      key_length_ = 0;
      text_started_ = false;
    }
    return true;
  }

  bool on_string_part(bjson::string_view part, std::size_t, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1 && keeps_text(key_)) text_of(key_).append(part.data(), part.size());
    return true;
  }
  bool on_string(bjson::string_view part, std::size_t, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ != 1) return true;
    if (!keeps_text(key_)) {
      set(pjson::Value::Kind::String);
      return true;
    }
    std::string& text = text_of(key_);
    Slot* slot = set(pjson::Value::Kind::String);
    if (text.empty() && part.data() >= body_.data() &&
        part.data() + part.size() <= body_.data() + body_.size()) {
      slot->text = std::string_view(part.data(), part.size());  // in one piece, in the body
    } else {
      text.append(part.data(), part.size());
      slot->text = text;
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
    set(pjson::Value::Kind::Signed);
    return true;
  }
  bool on_uint64(std::uint64_t v, bjson::string_view, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ != 1) return true;
    if (Slot* slot = set(pjson::Value::Kind::Unsigned)) slot->number = v;
    return true;
  }
  // Fractions, exponents, and integers beyond 64 bits.
  bool on_double(double, bjson::string_view, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) set(pjson::Value::Kind::Float);
    return true;
  }
  bool on_bool(bool, bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) set(pjson::Value::Kind::Bool);
    return true;
  }
  bool on_null(bjson::error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) set(pjson::Value::Kind::Null);
    return true;
  }

  // Reads the whole body directly when it is a plain flat object, as probes
  // send: keys and string values of ASCII without control characters or
  // escapes, numbers that are unsigned integers of at most 19 digits. The reader is then in the
  // state the JSON reading would leave it in, and the answer is true. On
  // anything else the answer is false and the reader is to be discarded for
  // the full JSON reading, which also gives every error its message.
  bool read_plain() noexcept {
    const char* p = body_.data();
    const char* const end = p + body_.size();
    const auto skip_space = [&] {
      while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
             (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
        ++p;
      }
    };
    // From just after an opening quote past the closing one; false when
    // anything but ASCII without control characters or escapes comes first.
    const auto plain_text = [&](std::string_view& text) {
      const char* const start = p;
      p = skip_plain_ascii(p, end);
      if (p == end || *p != '"') return false;
      text = std::string_view(start, static_cast<std::size_t>(p - start));
      ++p;
      return true;
    };
    // Past `c` when it is the next character but white space. Probes send no
    // white space, so it is looked for only where `c` is not next.
    const auto next_is = [&](char c) {
      if (p == end || *p != c) {
        skip_space();
        if (p == end || *p != c) return false;
      }
      ++p;
      return true;
    };
    skip_space();
    if (!next_is('{')) return false;
    if (!next_is('}')) {
      for (;;) {
        std::string_view key;
        if (!next_is('"')) return false;
        if (!plain_text(key)) return false;
        key_ = name_of(key);
        if (!next_is(':')) return false;
        skip_space();
        if (p == end) return false;
        if (*p == '"') {
          ++p;
          std::string_view text;
          if (!plain_text(text)) return false;
          Slot* slot = set(pjson::Value::Kind::String);
          if (slot != nullptr && keeps_text(key_)) slot->text = text;
        } else if (*p >= '0' && *p <= '9') {
          const char* const digits = p;
          std::uint64_t value = 0;
          while (p != end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
          const auto length = p - digits;
          if (length > 19 || (length > 1 && *digits == '0')) return false;
          if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
          if (Slot* slot = set(pjson::Value::Kind::Unsigned)) slot->number = value;
        } else {
          return false;
        }
        if (next_is(',')) continue;
        if (next_is('}')) break;
        return false;
      }
    }
    skip_space();
    return p == end;
  }

  bool on_comment_part(bjson::string_view, bjson::error_code&) { return true; }
  bool on_comment(bjson::string_view, bjson::error_code&) { return true; }

 private:
  static bool keeps_text(Name name) noexcept {
    return name == Name::Tag || name == Name::Timestamp || name == Name::Event;
  }
  // Storage for a string that had to be unescaped or came in parts, emptied
  // when the value of a later member of the same name begins.
  std::string& text_of(Name name) {
    std::string& text = texts_[static_cast<std::size_t>(name)];
    if (!text_started_) {
      text.clear();
      text_started_ = true;
    }
    return text;
  }

  void append_key(bjson::string_view part) noexcept {
    for (char c : part) {
      if (key_length_ < sizeof key_text_) key_text_[key_length_] = c;
      ++key_length_;
    }
  }

  bool not_object(bjson::error_code& ec) {
    top_level_not_object = true;
    ec = bjson::error::syntax;
    return false;
  }

  // The slot of the member whose value this is, reset to `kind`; null for a
  // name neither record type knows.
  Slot* set(pjson::Value::Kind kind) noexcept {
    if (key_ == Name::Unknown) {
      unknown_member = true;
      return nullptr;
    }
    Slot& slot = slots[static_cast<std::size_t>(key_)];
    slot = Slot{kind, 0, {}};
    present |= bit(key_);
    return &slot;
  }

  std::string_view body_;
  std::size_t depth_ = 0;
  char key_text_[longest_name + 1] = {};
  std::size_t key_length_ = 0;
  Name key_ = Name::Unknown;
  std::array<std::string, 3> texts_;  // by Name: Tag, Timestamp, Event
  bool text_started_ = false;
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

// Reads the whole body, or fails with the JSON reader's fault and its position.
Result<void> read_payload(std::string_view body, bjson::basic_parser<PayloadReader>& parser) {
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
  return {};
}

// The text of a string member, or null when absent or not a string.
const std::string_view* string_member(const PayloadReader& reader, Name name) {
  const Slot& slot = reader.slots[static_cast<std::size_t>(name)];
  return (reader.present & bit(name)) != 0 && slot.kind == pjson::Value::Kind::String ? &slot.text
                                                                                      : nullptr;
}

// The strict read of the members but `tag`: every member must be a field,
// every required field present, every value of its field's type. Why a read
// failed is never reported; only whether it succeeded.
template <class T, std::size_t N>
std::optional<T> read_record(const PayloadReader& reader, NameSet allowed, NameSet required,
                             const std::array<UnsignedField, N>& fields,
                             std::optional<std::int64_t> timestamp) {
  const NameSet given = reader.present & ~bit(Name::Tag);
  if (reader.unknown_member || (given & ~allowed) != 0 || (required & ~given) != 0) return {};
  T record{};
  for (const auto& f : fields) {
    if ((given & bit(f.name)) == 0) continue;  // an optional gauge: 0
    const Slot& slot = reader.slots[static_cast<std::size_t>(f.name)];
    if (slot.kind != pjson::Value::Kind::Unsigned) return {};
    std::memcpy(reinterpret_cast<char*>(&record) + f.offset, &slot.number, sizeof slot.number);
  }
  if (!timestamp) return {};
  record.timestamp = *timestamp;
  auto event = parse_event_kind(reader.slots[static_cast<std::size_t>(Name::Event)].text);
  if (!event) return {};
  record.event = *event;
  return record;
}

// The rules applied to what the reader filed.
Result<ParsedPayload> check_payload(const PayloadReader& reader) {
  const std::string_view* tag = string_member(reader, Name::Tag);
  if (tag == nullptr) return failure("missing required field: tag");
  if (auto valid = validate_tag(*tag); !valid) return failure(valid.error());

  const std::string_view* timestamp = string_member(reader, Name::Timestamp);
  if (timestamp == nullptr) return failure("missing required field: timestamp");
  // Read once. Text that is not RFC 3339 fails here; an instant outside the
  // nanosecond span fails the record reads below.
  std::optional<std::int64_t> nanos;
  if (auto read = rfc3339_to_nanos(*timestamp)) {
    nanos = *read;
  } else if (auto valid = validate_timestamp(*timestamp); !valid) {
    return failure(valid.error());
  }

  const std::string_view* event = string_member(reader, Name::Event);
  if (event == nullptr) return failure("missing required field: event");
  if (auto valid = validate_event(*event); !valid) return failure(valid.error());

  // Timestamp and event are strings from here on: the record reads only check
  // what the text holds. A client record is tried first.
  if (auto client =
          read_record<ClientStats>(reader, client_allowed, client_required, client_unsigned, nanos))
    return ParsedPayload(ClientPayload{std::string(*tag), *client});
  if (auto server =
          read_record<ServerStats>(reader, server_allowed, server_required, server_unsigned, nanos))
    return ParsedPayload(ServerPayload{std::string(*tag), *server});

  std::string message = "payload matched neither client nor server schema (tag='";
  message += *tag;
  message += "', event='";
  message += *event;
  message += "')";
  return failure(std::move(message));
}

Result<ParsedPayload> read_as_json(std::string_view body) {
  bjson::basic_parser<PayloadReader> parser(bjson::parse_options{}, body);
  if (auto read = read_payload(body, parser); !read) return failure(read.error());
  return check_payload(parser.handler());
}

}  // namespace

Result<ParsedPayload> parse_pingrove_payload(std::string_view body) {
  PayloadReader plain(body);
  if (plain.read_plain()) return check_payload(plain);
  return read_as_json(body);
}

namespace detail {

Result<ParsedPayload> parse_pingrove_payload_as_json(std::string_view body) {
  return read_as_json(body);
}

}  // namespace detail

}  // namespace kestrune
