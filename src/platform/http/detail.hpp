#pragma once

// Framework-internal access to Request, for the connection and the layers.
// Not for domain code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"

namespace kestrune::platform::http::detail {

// The characters of an HTTP token (a method, a header name), by byte value.
inline constexpr auto token_chars = [] {
  std::array<bool, 256> table{};
  for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = table[c - ('a' - 'A')] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// How much of what a request needed a connection keeps for the next one:
// bytes of text (head, body) and entries of a header list. An idle
// connection keeps no more than a usual request's worth.
inline constexpr std::size_t kept_bytes = 4096;
inline constexpr std::size_t kept_fields = 64;

// Empties `room` for the next request, keeping its capacity unless that grew
// past `kept` (an unusually large request): then it is let go.
template <class Container>
void reuse_or_release(Container& room, std::size_t kept) noexcept {
  room.clear();
  if (room.capacity() > kept) room = Container();
}

struct RequestAccess {
  // A received request; every view points into storage the connection keeps
  // alive for the request's lifetime. `body_room` is where its body will be
  // read to (emptied first; its capacity is kept).
  static Request make_received(std::string_view method, std::string_view target, unsigned version,
                               std::vector<Request::Header> headers,
                               std::optional<std::uint64_t> content_length, bool chunked,
                               BodySource* source, RequestClock* clock = nullptr,
                               std::string body_room = {});

  // A received request whose body arrived whole with its head: it is read
  // already, and no source is asked for it.
  static void set_whole_body(Request& req, std::string_view body) {
    req.body_.assign(body.data(), body.size());
    req.body_state_ = Request::BodyState::Read;
  }

  // What a received request allocated, handed back once it is answered so
  // that the connection's next request reuses the room: its header list and
  // its body's buffer (see reuse_or_release).
  static void recycle(Request& req, std::vector<Request::Header>& headers,
                      std::string& body_room) noexcept {
    headers = std::move(req.headers_);
    reuse_or_release(headers, kept_fields);
    body_room = std::move(req.body_);
    reuse_or_release(body_room, kept_bytes);
  }

  // The connection's clock for a received request; none for one made in code.
  static RequestClock* clock(const Request& req) noexcept { return req.clock_; }

  // Set by the time-out: whatever is left of the body is not drained, the
  // connection closes after the answer instead.
  static void abandon_unread_body(Request& req) noexcept { req.abandon_unread_body_ = true; }
  static bool unread_body_abandoned(const Request& req) noexcept {
    return req.abandon_unread_body_;
  }
};

// Splits a request target into path ("/" when empty) and raw query.
void split_target(std::string_view target, std::string_view& path,
                  std::string_view& query) noexcept;

}  // namespace kestrune::platform::http::detail
