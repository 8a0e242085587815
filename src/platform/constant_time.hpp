#pragma once

// Comparison of secrets whose running time does not depend on where two
// values differ.

#include <cstddef>
#include <string_view>

namespace kestrune::platform {

// True when `a` and `b` hold the same bytes. Values of equal length are
// compared over every byte, with no exit at the first difference; values of
// different lengths are unequal at once (the length is not treated as secret).
inline bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
#if defined(__GNUC__)
    // Hides the accumulator from the optimiser, which could otherwise turn
    // the loop into one that stops at the first differing byte.
    __asm__ volatile("" : "+r"(difference));
#endif
  }
  return difference == 0;
}

}  // namespace kestrune::platform
