#pragma once

// An HTTP request as handlers see it. The head (method, target, headers) is
// parsed before the handler chain runs; the body is not: a handler that needs
// it reads it with read_body(), under a byte limit, inside the chain. So the
// request time-out already runs while a slow body trickles in, and a layer that
// refuses the request (authentication) never waits for the body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/response.hpp"

namespace kestrune::platform::http {

// Limit for handlers that read a body without any body-limit layer around them.
inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

enum class BodyError {
  None,
  TooLarge,  // longer than the reader's limit
  Invalid,   // malformed chunked framing, or the client went away mid-body
};

// The outcome of reading a whole body: the bytes (owned by the Request, valid
// as long as it lives), or an error with its ready-made answer.
class BodyResult {
 public:
  static BodyResult ok(std::string_view bytes) noexcept {
    return BodyResult(bytes, BodyError::None);
  }
  static BodyResult failure(BodyError error) noexcept { return BodyResult({}, error); }

  explicit operator bool() const noexcept { return error_ == BodyError::None; }
  std::string_view operator*() const noexcept { return bytes_; }
  const std::string_view* operator->() const noexcept { return &bytes_; }
  std::string_view value() const noexcept { return bytes_; }
  BodyError error() const noexcept { return error_; }

  // 413 "Failed to buffer the request body: length limit exceeded" for
  // TooLarge, 400 for Invalid (both text/plain).
  Response error_response() const;

 private:
  BodyResult(std::string_view bytes, BodyError error) noexcept : bytes_(bytes), error_(error) {}
  std::string_view bytes_;
  BodyError error_;
};

class Request;

namespace detail {

// Where a body comes from: the connection, or a string for a request built in
// code.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the whole body to `out`, refusing bodies longer than `limit`.
  virtual boost::asio::awaitable<BodyError> read_into(std::string& out, std::size_t limit) = 0;
  // The same when it needs no waiting (the body is at hand), without the
  // cost of a coroutine; nothing, having done nothing, otherwise.
  virtual std::optional<BodyError> try_read_into(std::string& out, std::size_t limit) {
    return std::nullopt;
  }
};

// The time limit of a received request, kept by its connection: when an armed
// limit passes, whatever the request's handler awaits is cancelled. One limit
// at a time: arming again replaces the previous one.
class RequestClock {
 public:
  virtual ~RequestClock() = default;
  virtual void arm(std::chrono::steady_clock::duration limit) = 0;
  // Stops the clock; true when the limit had passed.
  virtual bool disarm() = 0;
};

struct RequestAccess;

}  // namespace detail

class Request {
 public:
  struct Header {
    std::string_view name;
    std::string_view value;
  };

  // A request built in code (tests, in-process callers). It owns its data; the
  // body is read through read_body() like a received one.
  static Request make(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {});

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  std::string_view method() const noexcept { return method_; }
  // The request target as received, query included.
  std::string_view target() const noexcept { return target_; }
  // The target's path, without the query; "/" when the target has none.
  std::string_view path() const noexcept { return path_; }
  // The raw query after "?", without it; empty when there is none.
  std::string_view query() const noexcept { return query_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view version() const noexcept;
  unsigned version_number() const noexcept { return version_; }

  // Headers in the order received; names compare ignoring ASCII case.
  std::span<const Header> headers() const noexcept { return headers_; }
  // The first value of a header, as raw bytes.
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  // Every value of a header, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;

  std::optional<std::uint64_t> content_length() const noexcept { return content_length_; }
  bool chunked() const noexcept { return chunked_; }

  // The value of the matched route's `{name}` segment, percent-decoded; empty
  // when the route has no parameter.
  std::string_view path_param() const noexcept { return path_param_value_; }
  std::optional<std::string_view> path_param(std::string_view name) const noexcept;
  void set_path_param(std::string_view name, std::string value);

  // The limit read_body() applies when none is given (see body_limit_layer).
  std::size_t body_limit() const noexcept { return body_limit_; }
  void set_body_limit(std::size_t limit) noexcept { body_limit_ = limit; }

  // Reads the whole body, at most `limit` bytes. A Content-Length above the
  // limit is refused without reading anything; a chunked body is cut as soon
  // as it passes the limit. A second call returns the first call's outcome.
  boost::asio::awaitable<BodyResult> read_body(std::size_t limit);
  boost::asio::awaitable<BodyResult> read_body() { return read_body(body_limit_); }
  // The same outcome when it needs no waiting (the body was read before, or
  // has arrived whole), without the cost of a coroutine; nothing, having
  // read nothing, otherwise.
  std::optional<BodyResult> body_at_hand(std::size_t limit);
  std::optional<BodyResult> body_at_hand() { return body_at_hand(body_limit_); }

 private:
  friend struct detail::RequestAccess;
  struct Owned;
  Request() noexcept;

  enum class BodyState : std::uint8_t { Unread, Read, Failed };

  // Records the outcome of reading the body.
  BodyResult finish_body(BodyError error);

  std::string_view method_;
  std::string_view target_;
  std::string_view path_;
  std::string_view query_;
  unsigned version_ = 11;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  std::string_view path_param_name_;
  std::string path_param_value_;
  std::size_t body_limit_ = default_body_limit;
  detail::BodySource* source_ = nullptr;
  detail::RequestClock* clock_ = nullptr;
  BodyState body_state_ = BodyState::Unread;
  BodyError body_error_ = BodyError::None;
  bool abandon_unread_body_ = false;
  std::string body_;
  std::unique_ptr<Owned> owned_;
};

// Shorthand for req.read_body(): `auto body = co_await read_body(req);
// if (!body) co_return body.error_response();`
inline boost::asio::awaitable<BodyResult> read_body(Request& req) {
  return req.read_body();
}
inline boost::asio::awaitable<BodyResult> read_body(Request& req, std::size_t limit) {
  return req.read_body(limit);
}

}  // namespace kestrune::platform::http
