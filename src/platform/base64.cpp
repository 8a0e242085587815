#include "platform/base64.hpp"

#include <cstdint>

namespace kestrune::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 character, or -1. Range arithmetic instead of a
// lookup table: the decoded text is a credential, and a table indexed by it
// leaves its trace in the cache. Each term is all ones exactly when `ch` lies
// strictly between the two bounds (an arithmetic shift of a negative value).
int sextet(unsigned char c) noexcept {
  const int ch = c;
  int value = -1;
  value += (((0x40 - ch) & (ch - 0x5b)) >> 8) & (ch - 64);  // A-Z -> 0..25
  value += (((0x60 - ch) & (ch - 0x7b)) >> 8) & (ch - 70);  // a-z -> 26..51
  value += (((0x2f - ch) & (ch - 0x3a)) >> 8) & (ch + 5);   // 0-9 -> 52..61
  value += (((0x2a - ch) & (ch - 0x2c)) >> 8) & 63;         // +   -> 62
  value += (((0x2e - ch) & (ch - 0x30)) >> 8) & 64;         // /   -> 63
  return value;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += kAlphabet[group >> 6 & 0x3f];
    out += kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += rest == 2 ? kAlphabet[group >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Errors are gathered rather than returned at the first bad character, so
  // the loop takes the same path whatever the characters are. An "=" before
  // the padding is outside the alphabet here.
  int invalid = 0;
  std::uint32_t bits = 0;
  int pending = 0;  // bits in `bits` not yet written out
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int value = sextet(static_cast<unsigned char>(text[i]));
    invalid |= value;
    bits = bits << 6 | static_cast<std::uint32_t>(value & 0x3f);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>(bits >> pending & 0xff);
    }
  }
  // What is left over (2 bits after "xxx=", 4 after "xx==") must be zero, or
  // the text is one of several spellings of the same bytes.
  const std::uint32_t unused = bits & ((std::uint32_t{1} << pending) - 1);
  if (invalid < 0 || unused != 0) return std::nullopt;
  return out;
}

}  // namespace kestrune::platform
