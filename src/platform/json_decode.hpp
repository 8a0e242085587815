#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/result.hpp"

// Strict decoding of a JSON text into a C++ struct described by a field table.
//
// The owner of a type declares its fields once (name, member, expected type)
// and gets unknown members, duplicates, exact integer types and ranges checked,
// with messages of the form
//   unknown field `host`, expected one of `a`, `b`, `c` at line 3 column 10
//   invalid value: integer `70000`, expected u16 at line 1 column 22
// where the position is that of the last character of the offending token.
// Members of type std::optional<T> are optional and JSON null leaves them
// absent; other members are required ("missing field `x`") and reject null.
namespace kestrune::platform::json {

// One JSON value as the decoder hands it to a field.
struct Value {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_integer = 0;  // Signed: a negative integer
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string_view text;  // String: decoded contents; numbers: source text
};

// How a field took a value; the decoder words the message from the field's
// expected-type text, so converters need no allocation.
enum class Conversion { Ok, InvalidType, InvalidValue };

// "integer `5`", "string \"80\"", "boolean `true`", "floating point `1.5`", "map".
std::string describe(const Value& value);

// A double as compact JSON text that reads back as the same double: shortest
// round-trip digits, always with a fraction part or an exponent ("5.0",
// "1000.0", "1e21", "1.5e-7"), so it never reads as an integer.
std::string format_float(double value);

enum class DuplicatePolicy {
  Reject,    // "duplicate field `x`"
  LastWins,  // the later of two members counts
};

struct DecodeOptions {
  DuplicatePolicy duplicates = DuplicatePolicy::Reject;
};

class Schema;

// One member of a struct table, type-erased. Build it with field() or section().
struct FieldDef {
  std::string name;       // the member name in the JSON text
  std::string expecting;  // "u16", "a string", "struct NetworkConfig"
  // Takes null and scalar values; the decoder itself rejects a map or a
  // sequence for a scalar field, and anything but a map or null for a section.
  Conversion (*assign)(void* object, const Value& value) = nullptr;
  // Sections only: makes the nested struct present and empty, returns it.
  void* (*open)(void* object) = nullptr;
  const Schema* nested = nullptr;
  bool required = false;
};

template <class T>
struct Field {
  FieldDef def;
};

// The field table of one struct type. Keep each table in a function-local
// static of the owning module and pass it by reference; tables of sections
// must outlive the tables that refer to them.
class Schema {
 public:
  template <class T>
  static Schema of(std::string_view type_name, std::initializer_list<Field<T>> fields) {
    std::vector<FieldDef> defs;
    for (const auto& field : fields) defs.push_back(field.def);
    return Schema(type_name, std::move(defs));
  }

  std::string_view type_name() const { return type_name_; }
  const std::string& expecting() const { return expecting_; }  // "struct NetworkConfig"
  std::span<const FieldDef> fields() const { return fields_; }
  const FieldDef* find(std::string_view name) const;
  // The tail of the unknown-field message: "expected one of `a`, `b`, `c`".
  const std::string& expected_fields() const { return expected_fields_; }

 private:
  Schema(std::string_view type_name, std::vector<FieldDef> fields);

  std::string type_name_;
  std::string expecting_;
  std::vector<FieldDef> fields_;
  std::string expected_fields_;
};

// Decodes `text` (one JSON object, nothing but whitespace around it) into
// `*target`, whose type must be the one `schema` was built for. On failure the
// message carries the position and `*target` is partly filled.
Result<void> decode_into(std::string_view text, const Schema& schema, void* target,
                         const DecodeOptions& options = {});

template <class T>
Result<T> decode(std::string_view text, const Schema& schema, const DecodeOptions& options = {}) {
  T target{};
  auto result = decode_into(text, schema, &target, options);
  if (!result) return failure(result.error());
  return target;
}

// For decoders with rules of their own that drive boost::json::basic_parser
// directly and should word their errors like this one.

// " at line L column C" for the byte just before `end` (lines from 1, columns
// in bytes from 1).
std::string position_suffix(std::string_view text, std::size_t end);

// The message, position included, for a syntax error the parser reported by
// stopping at byte `stop` of `text` with `ec`: "expected value at line 1 column 9".
std::string syntax_error_message(std::string_view text, std::size_t stop,
                                 const boost::system::error_code& ec);

// ---------------------------------------------------------------------------
// Field builders.

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Owner = C;
  using Type = M;
};

template <class T>
struct Optional : std::false_type {
  using Inner = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
Conversion convert(const Value& value, T& out) {
  using Kind = Value::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (value.kind != Kind::Bool) return Conversion::InvalidType;
    out = value.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.kind != Kind::String) return Conversion::InvalidType;
    out.assign(value.text);
  } else if constexpr (std::is_same_v<T, double>) {
    if (value.kind == Kind::Float) {
      out = value.floating;
    } else if (value.kind == Kind::Unsigned) {
      out = static_cast<double>(value.unsigned_integer);
    } else if (value.kind == Kind::Signed) {
      out = static_cast<double>(value.signed_integer);
    } else {
      return Conversion::InvalidType;
    }
  } else if constexpr (kIsInteger<T>) {
    if (value.kind == Kind::Unsigned) {
      if (value.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Conversion::InvalidValue;
      out = static_cast<T>(value.unsigned_integer);
    } else if (value.kind == Kind::Signed) {
      if constexpr (std::is_unsigned_v<T>) {
        return Conversion::InvalidValue;
      } else {
        if (value.signed_integer < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return Conversion::InvalidValue;
        out = static_cast<T>(value.signed_integer);
      }
    } else {
      return Conversion::InvalidType;
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this member type; use custom()");
  }
  return Conversion::Ok;
}

// The type names a reader of our messages sees. std::size_t and std::uint64_t
// are the same type here: pass "usize" to field() where that is meant.
template <class T>
constexpr std::string_view expecting_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "a value";
}

template <auto Member>
using OwnerOf = typename MemberTraits<decltype(Member)>::Owner;
template <auto Member>
using MemberOf = typename MemberTraits<decltype(Member)>::Type;

template <auto Member>
auto& slot(void* object) {
  return static_cast<OwnerOf<Member>*>(object)->*Member;
}

// Null leaves an optional member absent, and a required one rejects it.
template <auto Member, auto Convert>
Conversion assign(void* object, const Value& value) {
  using M = MemberOf<Member>;
  auto& target = slot<Member>(object);
  if constexpr (Optional<M>::value) {
    if (value.kind == Value::Kind::Null) {
      target.reset();
      return Conversion::Ok;
    }
    typename Optional<M>::Inner converted{};
    const Conversion result = Convert(value, converted);
    if (result == Conversion::Ok) target = std::move(converted);
    return result;
  } else {
    return Convert(value, target);
  }
}

template <auto Member>
Conversion assign_section(void* object, const Value& value) {
  if constexpr (Optional<MemberOf<Member>>::value) {
    if (value.kind == Value::Kind::Null) {
      slot<Member>(object).reset();
      return Conversion::Ok;
    }
  }
  return Conversion::InvalidType;
}

// A later duplicate (under LastWins) starts from an empty struct again.
template <auto Member>
void* open_section(void* object) {
  auto& target = slot<Member>(object);
  if constexpr (Optional<MemberOf<Member>>::value) {
    return &target.emplace();
  } else {
    target = {};
    return &target;
  }
}

}  // namespace detail

// A scalar member (bool, std::string, integers, double, or std::optional of one).
template <auto Member>
Field<detail::OwnerOf<Member>> field(std::string_view name, std::string_view expecting = {}) {
  using M = detail::MemberOf<Member>;
  using Inner = typename detail::Optional<M>::Inner;
  FieldDef def;
  def.name = name;
  def.expecting = expecting.empty() ? detail::expecting_name<Inner>() : expecting;
  def.assign = &detail::assign<Member, &detail::convert<Inner>>;
  def.required = !detail::Optional<M>::value;
  return {def};
}

// A member with its own conversion, e.g. an enumeration or a checked string:
// `Convert` is a `Conversion (*)(const Value&, Inner&)` for the member's type
// without std::optional; `expecting` words its errors.
template <auto Member, auto Convert>
Field<detail::OwnerOf<Member>> custom(std::string_view name, std::string_view expecting) {
  using M = detail::MemberOf<Member>;
  FieldDef def;
  def.name = name;
  def.expecting = expecting;
  def.assign = &detail::assign<Member, Convert>;
  def.required = !detail::Optional<M>::value;
  return {def};
}

// A nested object whose struct is described by `nested`.
template <auto Member>
Field<detail::OwnerOf<Member>> section(std::string_view name, const Schema& nested) {
  FieldDef def;
  def.name = name;
  def.expecting = nested.expecting();
  def.assign = &detail::assign_section<Member>;
  def.open = &detail::open_section<Member>;
  def.nested = &nested;
  def.required = !detail::Optional<detail::MemberOf<Member>>::value;
  return {def};
}

}  // namespace kestrune::platform::json
