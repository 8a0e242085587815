// parse_pingrove_payload on arbitrary bytes. It answers exactly as the full
// JSON reading does (plain objects take a direct path). A payload that parses
// must also survive the way back: its record JSON is valid JSON and parses to
// the same record, and its timestamp text reads back as the same instant.

#include <boost/json/parse.hpp>

#include <string>
#include <type_traits>
#include <variant>

#include "fuzz_support.hpp"
#include "models/payload.hpp"
#include "models/record_json.hpp"
#include "models/timestamp.hpp"

namespace {

using kestrune::fuzz::as_text;

template <class Payload>
void check_round_trip(const Payload& payload) {
  std::string json;
  kestrune::write_record_json(json, payload.record, payload.tag);
  boost::system::error_code ec;
  boost::json::parse(json, ec);
  FUZZ_CHECK(!ec);

  const auto again = kestrune::parse_pingrove_payload(json);
  FUZZ_CHECK(again.has_value());
  const auto* same = std::get_if<Payload>(&*again);
  FUZZ_CHECK(same != nullptr);
  FUZZ_CHECK(same->tag == payload.tag);
  FUZZ_CHECK(same->record == payload.record);

  const auto nanos =
      kestrune::rfc3339_to_nanos(kestrune::nanos_to_rfc3339(payload.record.timestamp));
  FUZZ_CHECK(nanos.has_value() && *nanos == payload.record.timestamp);
}

bool same_payload(const kestrune::ParsedPayload& a, const kestrune::ParsedPayload& b) {
  return std::visit(
      [&](const auto& x) {
        using P = std::decay_t<decltype(x)>;
        const auto* y = std::get_if<P>(&b);
        return y != nullptr && x.tag == y->tag && x.record == y->record;
      },
      a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = kestrune::parse_pingrove_payload(as_text(data, size));
  const auto as_json = kestrune::detail::parse_pingrove_payload_as_json(as_text(data, size));
  FUZZ_CHECK(parsed.has_value() == as_json.has_value());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    FUZZ_CHECK(parsed.error() == as_json.error());
    return 0;
  }
  FUZZ_CHECK(same_payload(*parsed, *as_json));
  std::visit([](const auto& payload) { check_round_trip(payload); }, *parsed);
  return 0;
}
