#pragma once

// The stats payload a pingrove process posts: one JSON object that reads as a
// client or a server record plus its tag.

#include <string>
#include <string_view>
#include <variant>

#include "models/records.hpp"
#include "platform/result.hpp"

namespace kestrune {

struct ClientPayload {
  std::string tag;
  ClientStats record;
};

struct ServerPayload {
  std::string tag;
  ServerStats record;
};

using ParsedPayload = std::variant<ClientPayload, ServerPayload>;

// Validates tag, timestamp and event in that order, then reads the members as a
// client record, else as a server record (the member set decides). Fails with
// the first rule's message; nothing else is reported.
platform::Result<ParsedPayload> parse_pingrove_payload(std::string_view body);

namespace detail {

// The same, always through the full JSON reader: parse_pingrove_payload reads
// plain flat objects (what probes send) directly, and must answer exactly as
// this does. For tests and the fuzzer.
platform::Result<ParsedPayload> parse_pingrove_payload_as_json(std::string_view body);

}  // namespace detail

}  // namespace kestrune
