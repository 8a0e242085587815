#pragma once

// The stats payload a pingrove process posts: one JSON object that reads as a
// client or a server record plus its tag.

#include <string>
#include <string_view>
#include <variant>

#include <boost/system/result.hpp>

#include "models/records.hpp"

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
boost::system::result<ParsedPayload, std::string> parse_pingrove_payload(std::string_view body);

}  // namespace kestrune
