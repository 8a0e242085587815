#pragma once

// Locating the first malformed UTF-8 sequence in a byte string, for answers
// that tell the client where its text went wrong.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform::utf8 {

struct Error {
  std::size_t index = 0;  // byte index where the bad sequence starts
  // Length of the bad sequence: its lead byte and the continuation bytes that
  // were still valid (1 to 3). Nothing when the bytes ended in the middle of
  // an otherwise valid sequence.
  std::optional<std::size_t> length;

  friend bool operator==(const Error&, const Error&) = default;
};

// The first malformed sequence; nothing for well-formed UTF-8 (no overlong
// forms, surrogates or code points above U+10FFFF).
std::optional<Error> find_error(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::string describe(const Error& error);

}  // namespace kestrune::platform::utf8
