#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kestrune::platform::utf8 {

std::optional<Error> find_error(std::string_view bytes) noexcept {
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Request bodies are nearly always ASCII: skip it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == size) break;
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char min_second = 0x80;  // tighter bounds rule out overlongs,
    unsigned char max_second = 0xbf;  // surrogates and values past U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) min_second = 0xa0;
      if (lead == 0xed) max_second = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) min_second = 0x90;
      if (lead == 0xf4) max_second = 0x8f;
    } else {
      return Error{i, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Running out of bytes is reported as incomplete only while everything
      // seen so far could still have become a valid sequence.
      if (i + k >= size) return Error{i, std::nullopt};
      const unsigned char c = data[i + k];
      const bool ok = k == 1 ? (c >= min_second && c <= max_second) : (c & 0xc0) == 0x80;
      if (!ok) return Error{i, k};
    }
    i += length;
  }
  return std::nullopt;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (const auto error = find_error(bytes)) {
    out.append(bytes.substr(0, error->index));
    out.append("\xEF\xBF\xBD");
    // An incomplete sequence at the end is one maximal subpart: the rest.
    bytes.remove_prefix(error->length ? error->index + *error->length : bytes.size());
  }
  out.append(bytes);
  return out;
}

std::string describe(const Error& error) {
  if (error.length) {
    return "invalid utf-8 sequence of " + std::to_string(*error.length) + " bytes from index " +
           std::to_string(error.index);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.index);
}

}  // namespace kestrune::platform::utf8
