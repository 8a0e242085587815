// The plain reading of a whole request on arbitrary bytes: whatever it
// accepts, Beast's parser must accept too and read exactly the same way
// (method, target, fields, length, keep-alive, body, bytes used). Under a
// small head limit as well, so that the limit's edge is explored.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "support/beast_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = kestrune::fuzz::as_text(data, size);
  for (const std::size_t limit : {std::size_t{8192}, std::size_t{64}}) {
    const auto plain = kestrune::testing::read_plain(bytes, limit);
    if (!plain) continue;
    const auto beast = kestrune::testing::read_with_beast(bytes, limit);
    FUZZ_CHECK(beast.has_value());
    FUZZ_CHECK(*plain == *beast);
  }
  return 0;
}
