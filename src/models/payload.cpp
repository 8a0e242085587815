#include "models/payload.hpp"

namespace kestrune {

boost::system::result<ParsedPayload, std::string> parse_pingrove_payload(std::string_view body) {
  return std::string("payload is not valid JSON: not implemented");
}

}  // namespace kestrune
