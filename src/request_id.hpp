#pragma once

// Request ids: every request on the HTTP API gets a process-unique id of ten
// lowercase hex digits (the low 40 bits of a shared counter). The id names a
// DEBUG span around everything logged while the request is handled and goes
// back to the client in `x-request-id`. Ids sent by clients are ignored.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"

namespace kestrune {

using RequestIdCounter = std::atomic<std::uint64_t>;

// The counter's start: now in milliseconds since the epoch, modulo 2^40 (0 if
// the clock reads before the epoch).
std::uint64_t request_id_seed();

// Ten lowercase hex digits of the low 40 bits of `value`.
std::string format_request_id(std::uint64_t value);

// The layer; every request that reaches it advances the counter once.
class RequestIdLayer {
 public:
  explicit RequestIdLayer(std::shared_ptr<RequestIdCounter> counter)
      : counter_(std::move(counter)) {}
  platform::http::Handler operator()(platform::http::Handler inner) const;

 private:
  std::shared_ptr<RequestIdCounter> counter_;
};

}  // namespace kestrune
