#pragma once

// The connection's request parser: Beast's HTTP/1 parsing, with the head kept
// in one text buffer that the connection reuses from request to request
// (Beast's own field container allocates for every field) and the body written
// straight into room the reader provides. Included by the connection only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/detail.hpp"
#include "platform/http/request.hpp"

namespace kestrune::platform::http::detail {

// Where a request's head is kept; owned by the connection, reused by each of
// its requests. The views a parser hands out point into it.
struct HeadStore {
  std::string text;  // method, target, then every field's name and value
  struct FieldAt {
    std::size_t name_at, name_size, value_at, value_size;
  };
  std::vector<FieldAt> fields;

  // Empties the store for the next request (see reuse_or_release).
  void recycle() noexcept {
    reuse_or_release(text, kept_bytes);
    reuse_or_release(fields, kept_fields);
  }
};

// What the head of a plain request says (see read_plain_request); its method,
// target and fields are in the store as RequestParser keeps them.
struct PlainRequest {
  std::size_t method_size = 0;  // the store holds the head as received: the method first
  std::size_t target_at = 0;
  std::size_t target_size = 0;
  std::size_t head_size = 0;  // bytes of the head, its blank line included
  bool has_length = false;    // a Content-Length field was given
  std::uint64_t body_size = 0;
  bool close = false;  // "Connection: close"
};

// Reads the head at the start of `input` when `input` holds the whole
// request, body included, and it is of the plain kind nearly every client
// sends: an HTTP/1.1 request line with a token method and a target of URI
// characters, and fields of token names and visible ASCII values, at most one
// Content-Length (plain digits) and one Connection ("close" or "keep-alive"),
// none of Transfer-Encoding, Expect, Upgrade or Proxy-Connection, all within
// `header_limit` bytes. Anything else gives nothing, with the store left empty
// (its capacity kept): Beast's parser then reads the same bytes as usual.
// What is read here, Beast reads the same way; it is only cheaper, for the
// head every report carries.
std::optional<PlainRequest> read_plain_request(std::string_view input, std::size_t header_limit,
                                               HeadStore& store);

// The fields kept in `store`, in the order received, appended to `out` (as views).
void append_fields(const HeadStore& store, std::vector<Request::Header>& out);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using verb = boost::beast::http::verb;

  // Where the body goes: `size` bytes of room from `data`; both advance as
  // the parser fills it. A parser without room asks for it (need_buffer).
  struct BodyRoom {
    char* data = nullptr;
    std::size_t size = 0;
  };

  // Starts a request with `store` emptied (its capacity kept).
  explicit RequestParser(HeadStore& store) noexcept;

  // The head, once is_header_done(): views into the store.
  verb method() const noexcept { return method_; }
  std::string_view method_text() const noexcept;
  std::string_view target() const noexcept;
  unsigned version() const noexcept { return version_; }
  // The fields in the order received, appended to `out` (as views).
  void fields(std::vector<Request::Header>& out) const;
  // The value of the first Expect field is "100-continue".
  bool expects_continue() const noexcept { return expect_continue_; }

  BodyRoom& body() noexcept { return room_; }

 private:
  using beast_view = boost::beast::string_view;

  void on_request_impl(verb method, beast_view method_str, beast_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, beast_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, beast_view name_string, beast_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(beast_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Appends `text` to the store; returns where it starts.
  std::size_t keep(beast_view text);

  HeadStore& store_;
  verb method_ = verb::unknown;
  std::size_t method_size_ = 0;  // the method is stored first, the target right after
  std::size_t target_size_ = 0;
  unsigned version_ = 0;
  bool expect_seen_ = false;
  bool expect_continue_ = false;
  BodyRoom room_;
};

}  // namespace kestrune::platform::http::detail
