#pragma once

// An HTTP response as a handler builds it: a status, headers in the order they
// were set, and either a complete body or a body that streams its chunks.
//
// The connection adds only the transport's own headers (content-length or
// transfer-encoding, date, and connection: close when it is about to close)
// and writes every header name in lower case.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrune::platform::http {

// A body produced piece by piece, sent with chunked transfer encoding; each
// piece is flushed as soon as it is produced.
//
// next() must honour Asio per-operation cancellation: the connection cancels a
// pending next() when the client goes away, when the server shuts down (which
// ends open streams) or aborts. The stream object is destroyed right after, so
// whatever it owns (a disconnect notifier, a channel receiver) goes with it.
class StreamBody {
 public:
  virtual ~StreamBody() = default;

  // The next piece; nullopt ends the body. An empty piece is skipped.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct ResponseHeader {
  std::string name;
  std::string value;
};

class Response {
 public:
  Response() = default;
  explicit Response(int status) : status_(status) {}
  Response(int status, std::string body) : status_(status), body_(std::move(body)) {}

  // A plain-text answer: content-type "text/plain; charset=utf-8".
  static Response text(int status, std::string body);

  int status() const noexcept { return status_; }
  Response& set_status(int status) noexcept {
    status_ = status;
    return *this;
  }

  const std::vector<ResponseHeader>& headers() const noexcept { return headers_; }
  // First value of a header, names compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  // Replaces every header of that name.
  Response& set_header(std::string_view name, std::string_view value);
  // Appends, keeping headers of the same name.
  Response& add_header(std::string_view name, std::string_view value);
  Response& remove_header(std::string_view name);

  // The complete body; empty for a streaming response.
  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }
  Response& set_body(std::string body) {
    body_ = std::move(body);
    stream_.reset();
    return *this;
  }

  bool is_stream() const noexcept { return stream_ != nullptr; }
  Response& set_stream(std::unique_ptr<StreamBody> stream) {
    stream_ = std::move(stream);
    body_.clear();
    return *this;
  }
  std::unique_ptr<StreamBody> take_stream() noexcept { return std::move(stream_); }

 private:
  int status_ = 200;
  std::vector<ResponseHeader> headers_;
  std::string body_;
  std::unique_ptr<StreamBody> stream_;
};

// The standard reason phrase ("Service Unavailable"); empty for a code
// without one.
std::string_view reason_phrase(int status) noexcept;

// ASCII case-insensitive equality, as header names are compared.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace kestrune::platform::http
