#pragma once

// A request read by the connection's Beast parser, and its comparison with the
// plain reading: whatever the plain reading accepts, Beast must read the same
// way. Shared by the unit tests and the fuzz target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/request_parser.hpp"

namespace kestrune::testing {

struct MessageReading {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
  std::string body;
  std::size_t consumed = 0;  // bytes of the message, head and body
  friend bool operator==(const MessageReading&, const MessageReading&) = default;
};

// Beast's reading of one whole request at the start of `bytes`; nothing when
// it refuses it, or when it would need more bytes or read a chunked body.
inline std::optional<MessageReading> read_with_beast(std::string_view bytes,
                                                     std::size_t header_limit) {
  using platform::http::detail::HeadStore;
  using platform::http::detail::RequestParser;
  HeadStore store;
  RequestParser parser(store);
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done() || parser.chunked()) return std::nullopt;
  MessageReading reading;
  if (const auto length = parser.content_length()) {
    reading.content_length = *length;
    reading.body.resize(static_cast<std::size_t>(*length));
    parser.body().data = reading.body.data();
    parser.body().size = reading.body.size();
  }
  while (!parser.is_done() && used < bytes.size()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if ((ec && ec != boost::beast::http::error::need_buffer) || !parser.is_done()) {
    return std::nullopt;
  }
  reading.method = parser.method_text();
  reading.target = parser.target();
  reading.version = parser.version();
  std::vector<platform::http::Request::Header> fields;
  parser.fields(fields);
  for (const auto& f : fields) reading.fields.emplace_back(f.name, f.value);
  reading.keep_alive = parser.keep_alive();
  reading.consumed = used;
  return reading;
}

// The plain reading of the same bytes, in the same terms; nothing when it
// declines them.
inline std::optional<MessageReading> read_plain(std::string_view bytes, std::size_t header_limit) {
  using platform::http::detail::HeadStore;
  HeadStore store;
  const auto plain = platform::http::detail::read_plain_request(bytes, header_limit, store);
  if (!plain) return std::nullopt;
  const std::string_view text = store.text;
  MessageReading reading;
  reading.method = text.substr(0, plain->method_size);
  reading.target = text.substr(plain->target_at, plain->target_size);
  reading.version = 11;
  for (const auto& f : store.fields) {
    reading.fields.emplace_back(text.substr(f.name_at, f.name_size),
                                text.substr(f.value_at, f.value_size));
  }
  if (plain->has_length) reading.content_length = plain->body_size;
  reading.keep_alive = !plain->close;
  reading.body = bytes.substr(plain->head_size, static_cast<std::size_t>(plain->body_size));
  reading.consumed = plain->head_size + static_cast<std::size_t>(plain->body_size);
  return reading;
}

}  // namespace kestrune::testing
