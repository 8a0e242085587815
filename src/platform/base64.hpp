#pragma once

// Base64 with the standard alphabet of RFC 4648 ("+" and "/"), always padded.
// Decoding is strict: it accepts only the one canonical text of each byte
// string, so two different texts never decode to the same credential.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

std::string encode_base64(std::string_view bytes);

// The decoded bytes, or nullopt when `text` is not canonical Base64: a length
// that is not a multiple of 4, a character outside the alphabet (whitespace
// included), "=" anywhere but as the one or two padding characters at the end,
// missing or superfluous padding, or non-zero bits in the last character that
// no decoded byte uses.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kestrune::platform
