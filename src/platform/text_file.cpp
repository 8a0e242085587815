/*
 * Reads a whole small file into memory, and parses unsigned decimal text. Both report any failure
 * as an empty optional.
 */
#include "platform/text_file.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace kestrune::platform {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign or whitespace, and it sets ec on overflow. Only a full, in-range
  // run of digits passes.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace kestrune::platform
