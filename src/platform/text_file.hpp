#pragma once

// Reading small system files (/proc, /sys) and the plain numbers in them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path);

// `text` as an unsigned decimal number, all of it; nothing for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace kestrune::platform
