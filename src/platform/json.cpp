/*
 * Serialises a boost::json::value compactly, with every object's members in ascending byte order
 * of their keys, and provides the append helpers that write those same bytes directly. write_value
 * recurses through arrays and objects. write_object sorts pointers to the members, then writes
 * each key through append_key and each value through write_value. Strings are escaped through the
 * kEscape table, integers are written with to_chars, and finite doubles use Boost's own
 * serializer. NaN and infinities are replaced by text that JSON readers accept.
 */
#include "platform/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kestrune::platform::json {

namespace {

// Short escape letter per byte, 'u' for \u00xx, 0 for "copy as is"; the same
// table as Boost.JSON's serializer so that both produce identical bytes.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u', 'u', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 0,   0,   '"', 0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\'};

// Declared ahead because write_object and write_value call each other for nested objects.
void write_value(std::string& out, const boost::json::value& value);

void write_object(std::string& out, const boost::json::object& object) {
  // Sorting pointers avoids copying keys or values; the pointers stay valid because the object is
  // only read during the call.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  // string_view compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out.push_back('{');
  bool first = true;
  for (const auto* member : members) {
    // The `first` flag puts commas only between members, so two members give {"a":1,"b":2} with no
    // leading or trailing comma.
    if (!first) out.push_back(',');
    first = false;
    append_key(out, member->key());
    write_value(out, member->value());
  }
  out.push_back('}');
}

void write_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object:
      write_object(out, value.get_object());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::string:
      append_string(out, value.get_string());
      return;
    case boost::json::kind::uint64:
      append_uint(out, value.get_uint64());
      return;
    case boost::json::kind::int64:
      append_int(out, value.get_int64());
      return;
    case boost::json::kind::bool_:
      append_bool(out, value.get_bool());
      return;
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::double_: {
      // Boost 1.81 writes "Infinity" and "NaN", which no JSON reader takes
      // (and 1e400 in a request parses to infinity). Infinities go out as the
      // overflowing number that reads back as them, NaN as null.
      const double number = value.get_double();
      if (std::isnan(number)) {
        out.append("null");
      } else if (std::isinf(number)) {
        out.append(number < 0 ? "-1e99999" : "1e99999");
      } else {
        // Boost's own number format, so that doubles read the same everywhere.
        out.append(boost::json::serialize(value));
      }
      return;
    }
  }
}

}  // namespace

void write_sorted(std::string& out, const boost::json::value& value) {
  write_value(out, value);
}

std::string serialize_sorted(const boost::json::value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run_start marks the first byte not yet copied, so bytes that need no escape are copied in
  // runs. For the text a"b, the run "a" is copied at i = 1, then \" is written, run_start becomes
  // 2, and the final append copies "b".
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = kEscape[byte];
    if (escape == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    out.push_back('\\');
    if (escape == 'u') {
      // The high nibble, then the low nibble, as lowercase hex: if this branch sees byte 0x1b it
      // writes u001b after the backslash.
      const char code[] = {'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
      out.append(code, sizeof code);
    } else {
      out.push_back(escape);
    }
  }
  // Copies the run after the last escape, or the whole text when nothing needed escaping.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out.push_back(':');
}

void append_uint(std::string& out, std::uint64_t value) {
  // The longest uint64 in decimal, 18446744073709551615, is 20 characters.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_int(std::string& out, std::int64_t value) {
  // The longest int64 in decimal, -9223372036854775808, is 20 characters including the sign.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_bool(std::string& out, bool value) {
  out.append(value ? "true" : "false");
}

}  // namespace kestrune::platform::json
