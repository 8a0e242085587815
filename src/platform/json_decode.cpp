/*
 * Decodes JSON text straight into C++ objects described by Schema field tables, and builds
 * readable error messages that end with a line and column. decode_into runs Boost.JSON's
 * basic_parser with a Handler that keeps one frame per open object, pairing a Schema with the
 * object being filled. A key selects the pending FieldDef, and the next value goes to that field's
 * assign, or to its open for a nested object. When a field rule fails, the Handler records the
 * message and where the offending token lies relative to the parser's stop, then halts the parse.
 * A plain syntax error is explained by replaying the text before the stop with scan_prefix.
 */
#include "platform/json_decode.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace kestrune::platform::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// ---------------------------------------------------------------------------
// Message pieces.

// A string as a reader would type it back: quoted, with quotes, backslashes
// and control characters escaped.
std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char code[16];
          std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
          out += code;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Shortest round-trip digits; plain notation for magnitudes up to 1e16 and
// down to 1e-5 (always with a fraction part, "1000.0"), exponent form
// ("1e19", "1.5e-7") beyond.
std::string format_float(double value) {
  // Non-finite values are handled first, so the digit parsing below only sees finite numbers.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific form gives one digit before the point plus an exponent, from which the digits and
  // the point's position are rebuilt; 123.45 gives "1.2345e+02".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  std::size_t at = 0;
  if (text[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  // Collects every significant digit without the point: "1.2345e+02" gives "12345".
  for (std::size_t i = at; i < e; ++i)
    if (text[i] != '.') digits.push_back(text[i]);
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped; "e+02" yields exponent 2.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = exponent + 1;            // digits before the decimal point
  // Whole number: 1000.0 comes as "1e+03", so digits is "1", k = 3 and kk = 4, giving "1", three
  // zeros and ".0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// The tail of an unknown-field message for a field list.
std::string expected_fields_text(std::span<const FieldDef> fields) {
  // One field gives "expected `a`", two give "expected `a` or `b`", and three or more give
  // "expected one of `a`, `b`, `c`".
  if (fields.empty()) return "there are no fields";
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (fields.size() == 1) return "expected " + quoted(fields[0].name);
  if (fields.size() == 2)
    return "expected " + quoted(fields[0].name) + " or " + quoted(fields[1].name);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(fields[i].name);
  }
  return out;
}

std::string conversion_message(Conversion conversion, const Value& value,
                               std::string_view expecting) {
  // For a top-level array this yields e.g. "invalid type: sequence, expected struct Point".
  std::string out = conversion == Conversion::InvalidValue ? "invalid value: " : "invalid type: ";
  out += describe(value);
  out += ", expected ";
  out += expecting;
  return out;
}

// ---------------------------------------------------------------------------
// Positions: line and column of a byte, both 1-based, columns in bytes.

std::string position_at(std::string_view text, std::size_t end) {
  // `end` is one past the byte to report; a newline there counts as the
  // start of the next line, column 0.
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// ---------------------------------------------------------------------------
// Syntax errors. Boost.JSON tells where it stopped; a small scan of the text
// before that point tells what was expected there, for a useful message.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_structural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',' || c == '"';
}

// "-", "1.", "1e" and "1e+" are not complete, while "-1.5e+3" is; this tells a number that was cut
// off at the end of the text from a finished one.
bool is_complete_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

enum class Expect {
  Value,       // top level, after ':', after ',' in an array
  ValueOrEnd,  // after '['
  KeyOrEnd,    // after '{'
  Key,         // after ',' in an object
  Colon,       // after a key
  CommaOrEnd,  // after a member or an element
  Done,        // after the top-level value
};

// The parser's state at one point: the open containers with the innermost last, what may come
// next, whether the point is inside a string, and any token cut off at the end.
struct Scan {
  std::vector<char> containers;  // '{' or '['
  Expect expect = Expect::Value;
  bool in_string = false;
  std::string_view partial;  // an unfinished number at the end
};

void value_done(Scan& scan) {
  // After a value closes, nothing may follow at top level; inside a container, a comma or a close
  // comes next.
  scan.expect = scan.containers.empty() ? Expect::Done : Expect::CommaOrEnd;
}

// Replays the (valid) prefix text[0, end) just far enough to know the state.
Scan scan_prefix(std::string_view text, std::size_t end) {
  Scan scan;
  bool key = false;
  std::size_t i = 0;
  // Only tracks state and checks no bytes, since Boost.JSON already accepted this prefix.
  while (i < end) {
    const char c = text[i];
    if (scan.in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') {
        scan.in_string = false;
        if (key) {
          scan.expect = Expect::Colon;
        } else {
          value_done(scan);
        }
      }
      ++i;
      continue;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        scan.in_string = true;
        // Whether a string is a key is settled at its opening quote, from what was expected there.
        key = scan.expect == Expect::KeyOrEnd || scan.expect == Expect::Key;
        break;
      case '{':
        scan.containers.push_back('{');
        scan.expect = Expect::KeyOrEnd;
        break;
      case '[':
        scan.containers.push_back('[');
        scan.expect = Expect::ValueOrEnd;
        break;
      case '}':
      case ']':
        // The guard keeps a stray close from popping an empty stack.
        if (!scan.containers.empty()) scan.containers.pop_back();
        value_done(scan);
        break;
      case ':':
        scan.expect = Expect::Value;
        break;
      case ',':
        // A comma inside an object leads to a key; inside an array, or with nothing open, it leads
        // to a value.
        scan.expect =
            !scan.containers.empty() && scan.containers.back() == '{' ? Expect::Key : Expect::Value;
        break;
      default: {
        // A literal or a number runs up to the next space or structural byte.
        const std::size_t start = i;
        while (i < end && !is_space(text[i]) && !is_structural(text[i])) ++i;
        const std::string_view token = text.substr(start, i - start);
        // A token cut off by `end`, such as "tr", "-" or "1e", is kept as partial for EOF
        // messages. A complete one, such as "12" or "null", counts as a finished value.
        if (i == end && !is_complete_number(token) && token != "true" && token != "false" &&
            token != "null") {
          scan.partial = token;
        } else {
          value_done(scan);
        }
        // Skips the ++i below, because the inner loop already stopped on the byte after the token.
        continue;
      }
    }
    ++i;
  }
  return scan;
}

std::string eof_message(const Scan& scan) {
  // An open string or a cut-off token decides first. Otherwise `{"a":` ends expecting a value,
  // `{"a":1` ends inside an object, and `[1,2` ends inside a list.
  if (scan.in_string) return "EOF while parsing a string";
  if (!scan.partial.empty()) return "EOF while parsing a value";
  switch (scan.expect) {
    case Expect::Value:
    case Expect::Key:
      return "EOF while parsing a value";
    default:
      break;
  }
  if (scan.containers.empty()) return "EOF while parsing a value";
  return scan.containers.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
}

// The message and the byte to report for a syntax error at `offset`.
std::pair<std::string, std::size_t> syntax_message(std::string_view text, std::size_t offset,
                                                   const error_code& ec) {
  namespace bj = boost::json;
  // The text ran out; reporting end = size places the position on the last byte.
  if (offset >= text.size()) {
    return {eof_message(scan_prefix(text, text.size())), text.size()};
  }
  // These two codes give their own messages, whatever the scan would say.
  if (ec == bj::error::too_deep) return {"recursion limit exceeded", offset + 1};
  if (ec == bj::error::exponent_overflow) return {"number out of range", offset + 1};
  const Scan scan = scan_prefix(text, offset);
  const char c = text[offset];
  if (scan.in_string) {
    // Inside a string the possible causes are a raw control byte, a bad surrogate escape, a byte
    // of 0x80 or above, or else a bad escape.
    if (static_cast<unsigned char>(c) < 0x20)
      return {"control character (\\u0000-\\u001F) found while parsing a string", offset + 1};
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
        ec == bj::error::expected_utf16_escape)
      return {"lone surrogate in hex escape", offset + 1};
    if (static_cast<unsigned char>(c) >= 0x80) return {"invalid unicode code point", offset + 1};
    return {"invalid escape", offset + 1};
  }
  if (!scan.partial.empty()) return {"invalid number", offset + 1};
  const bool value_expected = scan.expect == Expect::Value || scan.expect == Expect::ValueOrEnd;
  if (value_expected && (c == 't' || c == 'f' || c == 'n')) {
    // Boost.JSON stops at the start of a misspelt literal; point at the
    // first byte that differs instead.
    const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
    std::size_t i = 1;
    while (i < literal.size() && offset + i < text.size() && text[offset + i] == literal[i]) ++i;
    // The text ends inside the literal, e.g. a document ending in "tru", so the message is EOF
    // rather than a bad identifier.
    if (offset + i >= text.size()) return {"EOF while parsing a value", text.size()};
    return {"expected ident", offset + i + 1};
  }
  const bool in_object = !scan.containers.empty() && scan.containers.back() == '{';
  switch (scan.expect) {
    case Expect::KeyOrEnd:
      return {"key must be a string", offset + 1};
    case Expect::Key:
      // In `{"a":1,}` a '}' right after the comma is a trailing comma; anything else where a key
      // belongs is not a string.
      return {c == '}' ? "trailing comma" : "key must be a string", offset + 1};
    case Expect::Colon:
      return {"expected `:`", offset + 1};
    case Expect::CommaOrEnd:
      return {in_object ? "expected `,` or `}`" : "expected `,` or `]`", offset + 1};
    case Expect::Value:
      // `[1,]` reports a trailing comma. The container check keeps a ']' at top level, where
      // in_object is also false, from being called one.
      if (c == ']' && !scan.containers.empty() && !in_object) return {"trailing comma", offset + 1};
      return {"expected value", offset + 1};
    case Expect::ValueOrEnd:
      return {"expected value", offset + 1};
    case Expect::Done:
      break;
  }
  // Only Expect::Done reaches here: something follows the complete top-level value.
  return {"trailing characters", offset + 1};
}

// ---------------------------------------------------------------------------
// The basic_parser handler: walks the field tables alongside the document.

class Handler {
 public:
  // The handler itself imposes no size limits.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // root_ is held by reference, so the Schema must outlive the Handler; target is the object the
  // root schema fills.
  Handler(const Schema& root, void* target, const DecodeOptions& options)
      : root_(root), target_(target), options_(options) {}

  // Set once a field rule failed; `error_back` is how far before the
  // parser's stop the offending token's last byte lies (negative: after).
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  std::ptrdiff_t error_back() const { return error_back_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    // The top-level object starts the first frame with the root schema and target; no key is
    // pending there.
    if (frames_.empty()) {
      frames_.push_back({&root_, target_});
      return true;
    }
    Frame& frame = frames_.back();
    // The field whose key came just before this object. Its open turns the parent's object into
    // the one the nested fields fill; a field without open takes no object, so this is an invalid
    // type.
    const FieldDef* field = take_pending(frame);
    if (field->open == nullptr) return fail_conversion(kObject, field->expecting, 0, ec);
    frames_.push_back({field->nested, field->open(frame.object)});
    return true;
  }

  bool on_object_end(std::size_t, error_code& ec) {
    const Frame& frame = frames_.back();
    const auto fields = frame.schema->fields();
    // Only fields marked required are checked against the seen mask; the first one missing fails
    // the decode.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && (frame.seen & bit(i)) == 0)
        return fail("missing field `" + std::string(fields[i].name) + "`", 0, ec);
    }
    // Popped only after the check, so a nested object's end returns to its parent's frame.
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(error_code& ec) {
    // No array is ever accepted: each one fails as "sequence", with the expecting text of its
    // field or of the root.
    const std::string& expecting =
        frames_.empty() ? root_.expecting() : take_pending(frames_.back())->expecting;
    return fail_conversion(kArray, expecting, 0, ec);
  }
  bool on_array_end(std::size_t, error_code&) { return true; }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    // A key delivered in pieces is gathered here; on_key receives the last piece.
    key_.append(part.data(), part.size());
    return true;
  }

  bool on_key(string_view last, std::size_t, error_code& ec) {
    std::string_view key(last.data(), last.size());
    // When nothing was gathered, the whole key is in `last` and is used without copying.
    if (!key_.empty()) {
      key_.append(last.data(), last.size());
      key = key_;
    }
    Frame& frame = frames_.back();
    const FieldDef* field = frame.schema->find(key);
    bool ok = true;
    if (field == nullptr) {
      ok = fail("unknown field `" + std::string(key) + "`, " + frame.schema->expected_fields(), 0,
                ec);
    } else {
      const auto index = static_cast<std::size_t>(field - frame.schema->fields().data());
      // Under Reject the second occurrence fails. Otherwise the field becomes pending again, and
      // its later value also goes through assign.
      if ((frame.seen & bit(index)) != 0 && options_.duplicates == DuplicatePolicy::Reject) {
        ok = fail("duplicate field `" + std::string(key) + "`", 0, ec);
      }
      // Bits are indexed by the field's position in the table; the Schema constructor caps tables
      // at 64 fields, so the bit fits the mask.
      frame.seen |= bit(index);
      frame.pending = field;
    }
    // Cleared on every path, so the next key starts empty.
    key_.clear();
    return ok;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    string_.append(part.data(), part.size());
    return true;
  }

  bool on_string(string_view last, std::size_t, error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!string_.empty()) {
      string_.append(last.data(), last.size());
      text = string_;
    }
    Value value;
    value.kind = Value::Kind::String;
    value.text = text;
    const bool ok = on_scalar(value, 0, ec);
    // Cleared only after on_scalar, since value.text may view string_.
    string_.clear();
    return ok;
  }

  bool on_number_part(string_view, error_code&) { return true; }

  bool on_int64(std::int64_t number, string_view text, error_code& ec) {
    // "-0" is no integer to us: a negative zero is a float, and so rejected
    // where an unsigned integer is expected.
    if (number == 0 && !text.empty() && text[0] == '-') return on_double(-0.0, text, ec);
    // Non-negative integers take the unsigned path, so each one reaches assign as Unsigned
    // whichever type Boost.JSON chose.
    if (number >= 0) return on_uint64(static_cast<std::uint64_t>(number), text, ec);
    Value value;
    value.kind = Value::Kind::Signed;
    value.signed_integer = number;
    value.text = {text.data(), text.size()};
    return on_scalar(value, 1, ec);
  }

  bool on_uint64(std::uint64_t number, string_view text, error_code& ec) {
    Value value;
    value.kind = Value::Kind::Unsigned;
    value.unsigned_integer = number;
    value.text = {text.data(), text.size()};
    return on_scalar(value, 1, ec);
  }

  bool on_double(double number, string_view text, error_code& ec) {
    Value value;
    value.kind = Value::Kind::Float;
    value.floating = number;
    // from_chars rounds correctly, which Boost.JSON's fast conversion does
    // not promise; both the stored value and the message use the exact one.
    double exact = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Boost's value is kept only when from_chars cannot read the whole text.
    if (parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size()) value.floating = exact;
    value.text = {text.data(), text.size()};
    return on_scalar(value, 1, ec);
  }

  bool on_bool(bool b, error_code& ec) {
    Value value;
    value.kind = Value::Kind::Bool;
    value.boolean = b;
    // Boost.JSON stops at the first letter of the literal.
    return on_scalar(value, b ? -3 : -4, ec);
  }

  // Likewise -3 puts the error on the final 'l' of null.
  bool on_null(error_code& ec) { return on_scalar(Value{}, -3, ec); }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Frame {
    const Schema* schema;
    void* object;
    // Bit i is set once field i of this schema has been met; pending is the field whose key was
    // just read and whose value has not yet arrived.
    std::uint64_t seen = 0;
    const FieldDef* pending = nullptr;
  };

  static Value of_kind(Value::Kind kind) {
    Value value;
    value.kind = kind;
    return value;
  }
  // Stand for an object or an array, so that messages name them as "map" or "sequence".
  static inline const Value kObject = of_kind(Value::Kind::Object);
  static inline const Value kArray = of_kind(Value::Kind::Array);

  static std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << index; }

  // In an object the parser hands a value only after its key.
  static const FieldDef* take_pending(Frame& frame) {
    const FieldDef* field = frame.pending;
    frame.pending = nullptr;
    return field;
  }

  bool on_scalar(const Value& value, std::ptrdiff_t back, error_code& ec) {
    // The root expects a struct, so any top-level scalar is an invalid type; input 42 gives
    // "invalid type: integer `42`, expected struct …".
    if (frames_.empty()) return fail_conversion(value, root_.expecting(), back, ec);
    Frame& frame = frames_.back();
    const FieldDef* field = take_pending(frame);
    // assign stores the value into the frame's object or reports the kind of failure; the message
    // names the field's expecting text.
    const Conversion conversion = field->assign(frame.object, value);
    if (conversion == Conversion::Ok) return true;
    return fail(conversion_message(conversion, value, field->expecting), back, ec);
  }

  bool fail_conversion(const Value& value, std::string_view expecting, std::ptrdiff_t back,
                       error_code& ec) {
    return fail(conversion_message(Conversion::InvalidType, value, expecting), back, ec);
  }

  bool fail(std::string message, std::ptrdiff_t back, error_code& ec) {
    failed_ = true;
    error_ = std::move(message);
    error_back_ = back;
    // Any code stops the parser; the message above is what we report.
    ec = boost::json::error::exception;
    return false;
  }

  const Schema& root_;
  void* target_;
  DecodeOptions options_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string string_;
  bool failed_ = false;
  std::string error_;
  std::ptrdiff_t error_back_ = 0;
};

}  // namespace

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Signed:
      return "integer `" + std::to_string(value.signed_integer) + "`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case Value::Kind::Float:
      // format_float shows e.g. 1000 as "1000.0" and 1e19 as "1e19".
      return "floating point `" + format_float(value.floating) + "`";
    case Value::Kind::String:
      return "string " + quote_debug(value.text);
    case Value::Kind::Object:
      return "map";
    case Value::Kind::Array:
      return "sequence";
  }
  return "value";
}

std::string position_suffix(std::string_view text, std::size_t end) {
  return position_at(text, end);
}

std::string syntax_error_message(std::string_view text, std::size_t stop, const error_code& ec) {
  auto [message, end] = syntax_message(text, stop, ec);
  return message + position_at(text, end);
}

Schema::Schema(std::string_view type_name, std::vector<FieldDef> fields)
    : type_name_(type_name), expecting_("struct " + type_name_), fields_(std::move(fields)) {
  // The decoder keeps the members seen so far in one 64-bit mask.
  if (fields_.size() > 64) throw std::logic_error("a JSON struct table holds at most 64 fields");
  // Names are compared pairwise, which is cheap for at most 64 fields; with a duplicate name, find
  // would only ever return the first.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (fields_[i].name == fields_[j].name)
        throw std::logic_error("JSON struct table names a field twice: " + fields_[i].name);
  // Built once, so an unknown-field error does not rebuild the list.
  expected_fields_ = expected_fields_text(fields_);
}

const FieldDef* Schema::find(std::string_view name) const {
  // Linear search in table order; the first match wins.
  for (const auto& field : fields_)
    if (field.name == name) return &field;
  return nullptr;
}

Result<void> decode_into(std::string_view text, const Schema& schema, void* target,
                         const DecodeOptions& options) {
  // The parser owns the Handler, which it builds from schema, target and options.
  boost::json::basic_parser<Handler> parser(boost::json::parse_options{}, schema, target, options);
  error_code ec;
  // `false` marks the text as complete, so a value cut short is a syntax error at the end. stop is
  // how far the parser got.
  const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
  const Handler& handler = parser.handler();
  if (handler.failed()) {
    // Checked before ec, because a field failure also sets ec. A number has back 1, so last = stop
    // - 1 is its final byte.
    const auto last = static_cast<std::ptrdiff_t>(stop) - handler.error_back();
    return failure(handler.error() + position_at(text, static_cast<std::size_t>(last) + 1));
  }
  if (ec) {
    auto [message, end] = syntax_message(text, stop, ec);
    return failure(message + position_at(text, end));
  }
  // The parser can stop after a complete top-level value; whitespace may follow it, and any other
  // byte is reported as trailing characters at that byte.
  for (std::size_t i = stop; i < text.size(); ++i) {
    if (!is_space(text[i])) return failure("trailing characters" + position_at(text, i + 1));
  }
  return {};
}

}  // namespace kestrune::platform::json
