#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// JSON output. Every object we emit has its members in ascending byte order of
// their names, whatever order they were built in, and bodies are compact.
// Generic documents go through write_sorted; hot paths (records, totals) write
// their fixed, already sorted keys straight into a buffer with the append_*
// helpers, which produce exactly the bytes boost::json::serialize would.
namespace kestrune::platform::json {

// Appends `value` compactly, every object's members sorted by key at any depth.
// Infinities, which JSON has no literal for, go out as 1e99999 and -1e99999
// (they read back as the same infinities); NaN goes out as null.
void write_sorted(std::string& out, const boost::json::value& value);
std::string serialize_sorted(const boost::json::value& value);

// Appends `text` as a quoted JSON string. Escapes `"`, `\` and control
// characters only (\b \f \n \r \t, else \u00xx); other bytes pass through.
void append_string(std::string& out, std::string_view text);

// Appends `"key":`, the start of an object member.
void append_key(std::string& out, std::string_view key);


void append_uint(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);
void append_bool(std::string& out, bool value);

}  // namespace kestrune::platform::json
