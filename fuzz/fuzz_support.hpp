#pragma once

// Shared by the fuzz targets: a property check that stops the run with a
// crash report (so libFuzzer keeps the input), and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrune::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kestrune::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::kestrune::fuzz::property_failed(#condition, __FILE__, __LINE__))
