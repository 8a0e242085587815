// decode_request on arbitrary bytes (the transports check UTF-8 first, and so
// does this target). A request that decodes must go back out as valid JSON:
// its id is echoed as written and its params are re-serialised.

#include <boost/json/parse.hpp>

#include <string>

#include "fuzz_support.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace {

bool is_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = kestrune::mcp_server;
  const auto body = kestrune::fuzz::as_text(data, size);
  if (!kestrune::platform::utf8::is_valid(body)) return 0;
  auto request = mcp::decode_request(body);
  if (!request) {
    FUZZ_CHECK(is_json(mcp::serialize_response(mcp::parse_error_response(request.error()))));
    return 0;
  }
  if (request->id) FUZZ_CHECK(is_json(request->id->str()));
  auto result = request->params ? mcp::JsonText::from_value(*request->params)
                                : mcp::JsonText::from_trusted("null");
  FUZZ_CHECK(is_json(result.str()));
  FUZZ_CHECK(is_json(mcp::serialize_response(mcp::success_response(request->id, result))));
  FUZZ_CHECK(is_json(mcp::serialize_response(
      mcp::error_response(request->id, mcp::kMethodNotFound, request->method))));
  return 0;
}
