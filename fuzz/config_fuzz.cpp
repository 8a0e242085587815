// The configuration file's text through every step load_config takes after
// reading the file (UTF-8 check, strict decoding, defaults, validation), and
// the socket addresses built from what it holds. The test bind of
// build_runtime_config is left out: it would open sockets on addresses the
// input chooses.

#include <string>

#include "cli.hpp"
#include "fuzz_support.hpp"
#include "platform/utf8.hpp"

using kestrune::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  if (!kestrune::platform::utf8::is_valid(text)) return 0;
  auto decoded = kestrune::cli::decode_config(text);
  if (!decoded) {
    // Every decoding error says where it happened.
    FUZZ_CHECK(decoded.error().find(" at line ") != std::string::npos);
    return 0;
  }
  const kestrune::cli::Config config = std::move(*decoded).with_defaults();
  if (!config.validate()) return 0;
  const auto& network = *config.network;
  kestrune::cli::parse_socket_address(*network.listen_address + ":" +
                                      std::to_string(*network.port));
  const auto& mcp = *config.mcp;
  kestrune::cli::parse_socket_address(*mcp.listen_address + ":" + std::to_string(*mcp.port));
  return 0;
}
