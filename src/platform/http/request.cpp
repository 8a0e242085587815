/*
 * Implements Request: building a received request and one made in code, header and path-parameter
 * lookup, and reading the body inside the handler chain. read_body first asks body_at_hand, which
 * answers from an outcome already recorded or from a read that needs no waiting. Only otherwise
 * does it await the BodySource. finish_body records the outcome in body_state_ so that later calls
 * repeat it. split_target derives path and query from the target for both kinds of request.
 */
#include "platform/http/request.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "platform/cancellation.hpp"
#include "platform/http/detail.hpp"

namespace kestrune::platform::http {

namespace {

constexpr std::string_view body_too_large_text =
    "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view body_invalid_text =
    "Failed to buffer the request body: error reading a body from connection";

// The body of a request built in code.
class StringBodySource final : public detail::BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}

  boost::asio::awaitable<BodyError> read_into(std::string& out, std::size_t limit) override {
    // A body over the limit is refused before anything is appended. This class does not override
    // try_read_into, so a made request's first read always goes through this coroutine.
    if (body_.size() > limit) co_return BodyError::TooLarge;
    out.append(body_);
    co_return BodyError::None;
  }

 private:
  std::string body_;
};

}  // namespace

// On a result without an error, the switch falls through to the 500 at the end.
Response BodyResult::error_response() const {
  switch (error_) {
    case BodyError::None:
      break;
    case BodyError::TooLarge:
      return Response::text(413, std::string(body_too_large_text));
    case BodyError::Invalid:
      return Response::text(400, std::string(body_invalid_text));
  }
  return Response(500);
}

// Storage of a request built in code; on the heap so that moving the Request
// keeps every view valid.
struct Request::Owned {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<StringBodySource> source;
};

Request::Request() noexcept = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Request Request::make(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Request req;
  req.owned_ = std::make_unique<Owned>();
  auto& owned = *req.owned_;
  owned.method = std::move(method);
  owned.target = std::move(target);
  owned.headers = std::move(headers);
  // The views are taken only after the strings sit in the heap-held Owned. Taken from the
  // parameters, they would dangle once make returns.
  req.method_ = owned.method;
  req.target_ = owned.target;
  detail::split_target(req.target_, req.path_, req.query_);
  req.headers_.reserve(owned.headers.size());
  for (const auto& [name, value] : owned.headers) req.headers_.push_back({name, value});
  // An empty body leaves content_length() empty rather than 0, as a request without a
  // Content-Length header would.
  if (!body.empty()) req.content_length_ = body.size();
  // A source exists even for an empty body, so read_body always goes through StringBodySource and
  // yields an empty string.
  owned.source.emplace(std::move(body));
  req.source_ = &*owned.source;
  return req;
}

std::string_view Request::version() const noexcept {
  // Any version number other than 10 reads as "HTTP/1.1".
  return version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

std::optional<std::string_view> Request::header(std::string_view name) const noexcept {
  for (const auto& h : headers_) {
    // The scan is linear and ignores ASCII case, and the first match wins.
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers_) {
    if (iequals(h.name, name)) values.push_back(h.value);
  }
  return values;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const noexcept {
  // Only one parameter is kept. An empty stored name means none was set, so any name gets nullopt.
  if (path_param_name_.empty() || path_param_name_ != name) return std::nullopt;
  return std::string_view(path_param_value_);
}

void Request::set_path_param(std::string_view name, std::string value) {
  // Only the view is stored, so the name's characters must outlive every lookup through
  // path_param(name).
  path_param_name_ = name;
  path_param_value_ = std::move(value);
}

std::optional<BodyResult> Request::body_at_hand(std::size_t limit) {
  switch (body_state_) {
    case BodyState::Read:
      // The limit is checked again on each call. A 100-byte body read under 1000 and asked for
      // under 50 gives TooLarge, while body_ and the Read state stay.
      if (body_.size() > limit) return BodyResult::failure(BodyError::TooLarge);
      return BodyResult::ok(body_);
    case BodyState::Failed:
      return BodyResult::failure(body_error_);
    case BodyState::Unread:
      break;
  }
  // A request without a source has an empty body.
  if (source_ == nullptr) {
    body_state_ = BodyState::Read;
    return BodyResult::ok(body_);
  }
  // An engaged result means the source finished without waiting, successfully or not, and the
  // outcome is recorded.
  if (const std::optional<BodyError> error = source_->try_read_into(body_, limit)) {
    return finish_body(*error);
  }
  return std::nullopt;
}

boost::asio::awaitable<BodyResult> Request::read_body(std::size_t limit) {
  if (auto ready = body_at_hand(limit)) co_return *ready;
  // This point is reached only when body_at_hand gave nothing, which needs a non-null source_.
  const BodyError error = co_await source_->read_into(body_, limit);
  // A read cut short by cancellation (the request time-out, an abort) is no
  // answer to give: it ends the waiting chain instead. The state stays
  // Unread; the connection then sees a body that was started and not
  // finished, and closes.
  platform::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  co_return finish_body(error);
}

BodyResult Request::finish_body(BodyError error) {
  if (error != BodyError::None) {
    body_state_ = BodyState::Failed;
    body_error_ = error;
    // A failed body is dropped, so a caller never sees partial bytes.
    body_.clear();
    return BodyResult::failure(error);
  }
  body_state_ = BodyState::Read;
  return BodyResult::ok(body_);
}

namespace detail {

Request RequestAccess::make_received(std::string_view method, std::string_view target,
                                     unsigned version, std::vector<Request::Header> headers,
                                     std::optional<std::uint64_t> content_length, bool chunked,
                                     BodySource* source, RequestClock* clock,
                                     std::string body_room) {
  Request req;
  // The buffer may be reused from an earlier request; clearing keeps its old bytes out of this
  // request's body.
  body_room.clear();
  req.body_ = std::move(body_room);
  // The method, target and header views point into caller-owned storage, which must outlive the
  // Request.
  req.method_ = method;
  req.target_ = target;
  split_target(target, req.path_, req.query_);
  req.version_ = version;
  req.headers_ = std::move(headers);
  req.content_length_ = content_length;
  req.chunked_ = chunked;
  req.source_ = source;
  req.clock_ = clock;
  return req;
}

void split_target(std::string_view target, std::string_view& path,
                  std::string_view& query) noexcept {
  // Absolute form ("http://host/p?q"): the path starts after the authority.
  if (!target.empty() && target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto rest = target.substr(scheme_end + 3);
      auto slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path = target;
    query = {};
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // Every path is non-empty.
  if (path.empty()) path = "/";
}

}  // namespace detail
}  // namespace kestrune::platform::http
