#pragma once

// UTF-8 well-formedness: locating the first malformed sequence (for answers
// that tell the client where its text went wrong), checking, and repairing.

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

// Whether `bytes` is well-formed UTF-8, as a JSON text must be.
inline bool is_valid(std::string_view bytes) noexcept {
  return !find_error(bytes);
}

// `bytes` with every malformed sequence replaced by U+FFFD, one per maximal
// subpart (as a browser decodes), so that the result is valid UTF-8.
std::string to_lossy(std::string_view bytes);

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::string describe(const Error& error);

}  // namespace kestrune::platform::utf8
