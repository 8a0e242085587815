#include "platform/http/connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/detail.hpp"
#include "platform/http/request_parser.hpp"

namespace kestrune::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "kestrune::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The read buffer a connection starts with; it grows for larger requests.
constexpr std::size_t initial_read_buffer = 4096;

// What a connection may buffer from the client while it streams a response
// (pipelined requests); a client sending more is cut off.
constexpr std::size_t max_buffered_while_streaming = 64 * 1024;
// Chunked request bodies grow the body string by at most this much per read.
constexpr std::size_t chunked_read_step = 64 * 1024;
// Closing a socket with unread input resets the connection, and a reset can
// destroy the answer before the client has read it. So before closing such a
// connection we stop sending and read what still comes, within these bounds.
constexpr std::size_t linger_limit = 256 * 1024;
constexpr auto linger_timeout = std::chrono::seconds(1);
// What ends a chunked body.
constexpr std::string_view last_chunk = "0\r\n\r\n";

using Parser = RequestParser;

// ---------------------------------------------------------------------------
// Response head

// IMF-fixdate, recomputed once per second per thread.
void append_date(std::string& out) {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached_second = now;
  }
  out += text;
}

// Header names go out in lower case: each token character by its lower-case
// form, 0 for a character a name cannot hold.
constexpr auto name_chars = [] {
  std::array<char, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    if (token_chars[c]) table[c] = static_cast<char>(c - 'A' < 26u ? c + ('a' - 'A') : c);
  }
  return table;
}();

// 1 for each character a header value cannot hold: controls but HTAB, and DEL.
constexpr auto value_refused = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = c != '\t';
  table[0x7f] = 1;
  return table;
}();

// Appends "name: value\r\n", the name in lower case; appends nothing and
// returns false for a header that cannot go out as it is.
bool append_header(std::string& out, const ResponseHeader& h) {
  const std::size_t at = out.size();
  out.resize(at + h.name.size() + h.value.size() + 4);
  char* p = out.data() + at;
  bool refused = h.name.empty();
  for (const unsigned char c : h.name) {
    const char lower = name_chars[c];
    refused |= lower == 0;
    *p++ = lower;
  }
  *p++ = ':';
  *p++ = ' ';
  unsigned char bad = 0;
  for (const unsigned char c : h.value) bad |= value_refused[c];
  if (refused || bad != 0) {
    out.resize(at);
    return false;
  }
  std::memcpy(p, h.value.data(), h.value.size());
  p += h.value.size();
  *p++ = '\r';
  *p = '\n';
  return true;
}

// Headers only the transport sets.
bool is_transport_header(std::string_view name) noexcept {
  switch (name.size()) {
    case 4:
      return iequals(name, "date");
    case 10:
      return iequals(name, "connection") || iequals(name, "keep-alive");
    case 14:
      return iequals(name, "content-length");
    case 17:
      return iequals(name, "transfer-encoding");
    default:
      return false;
  }
}

bool status_has_body(int status) noexcept {
  return status != 204 && status != 304;
}

enum class Framing { Length, Chunked, UntilClose, None };

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, r.ptr);
}

void append_head(std::string& out, const Response& res, unsigned version, Framing framing,
                 std::uint64_t length, bool close) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(res.status()));
  out += ' ';
  out += reason_phrase(res.status());
  out += "\r\n";
  for (const auto& h : res.headers()) {
    if (is_transport_header(h.name)) continue;
    if (!append_header(out, h)) {
      KLOG_WARN(log_target, "invalid response header dropped", {"header", h.name});
    }
  }
  switch (framing) {
    case Framing::Length:
      out += "content-length: ";
      append_number(out, length);
      out += "\r\n";
      break;
    case Framing::Chunked:
      out += "transfer-encoding: chunked\r\n";
      break;
    case Framing::UntilClose:
    case Framing::None:
      break;
  }
  // HTTP/1.0 closes by default; saying so is for HTTP/1.1 clients.
  if (close && version != 10) out += "connection: close\r\n";
  out += "date: ";
  append_date(out);
  out += "\r\n\r\n";
}

// Sends all of `rest`; false when the client cannot be written to, or when it
// has taken no byte for `stall` (zero: no limit).
template <class Buffers>
asio::awaitable<bool> send_all(Connection& conn, beast::buffers_suffix<Buffers> rest,
                               std::chrono::steady_clock::duration stall) {
  if (stall <= std::chrono::steady_clock::duration::zero()) {
    auto [ec, n] = co_await asio::async_write(conn.socket, rest, use_tuple);
    co_return !ec;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (beast::buffer_bytes(rest) != 0) {
    timer.expires_after(stall);
    auto result =
        co_await (conn.socket.async_write_some(rest, use_tuple) || timer.async_wait(use_tuple));
    if (result.index() == 1) {
      KLOG_DEBUG(log_target, "client stopped reading, response abandoned",
                 {"unsent_bytes", beast::buffer_bytes(rest)});
      co_return false;
    }
    auto [write_ec, n] = std::get<0>(result);
    if (write_ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

template <class Buffers>
asio::awaitable<bool> send_all(Connection& conn, const Buffers& buffers,
                               std::chrono::steady_clock::duration stall) {
  return send_all(conn, beast::buffers_suffix<Buffers>(buffers), stall);
}

// A response with a complete body: its head (built in the connection's text)
// and its body, gathered so that the body is never copied; and what of them
// is still to be sent.
using AnswerBuffers = std::array<asio::const_buffer, 2>;
using AnswerRest = beast::buffers_suffix<AnswerBuffers>;

// Starts sending a response with a complete body. With a stall limit, what
// the socket takes at once goes now and needs no clock: most answers end here.
// (The socket is in non-blocking mode then, so this never waits.) False when
// the client cannot be written to; otherwise `rest` is what send_all()
// still has to send, nothing when all went.
bool start_full(Connection& conn, const Response& res, unsigned version, bool head, bool close,
                std::chrono::steady_clock::duration stall, AnswerRest& rest) {
  const bool has_body = status_has_body(res.status());
  std::string& head_text = conn.head_text;
  head_text.clear();
  head_text.reserve(128 + res.headers().size() * 48);
  append_head(head_text, res, version, has_body ? Framing::Length : Framing::None,
              res.body().size(), close);
  AnswerBuffers buffers{asio::buffer(head_text), asio::const_buffer()};
  if (has_body && !head) buffers[1] = asio::buffer(res.body());
  rest = AnswerRest(buffers);
  if (stall <= std::chrono::steady_clock::duration::zero()) return true;
  error_code ec;
  rest.consume(conn.socket.write_some(rest, ec));
  return !ec || ec == asio::error::would_block;
}

asio::awaitable<bool> write_full(Connection& conn, const Response& res, unsigned version, bool head,
                                 bool close, std::chrono::steady_clock::duration stall) {
  AnswerRest rest;
  if (!start_full(conn, res, version, head, close, stall, rest)) co_return false;
  if (beast::buffer_bytes(rest) == 0) co_return true;
  co_return co_await send_all(conn, std::move(rest), stall);
}

// Sends a streaming body, reading the socket meanwhile so that a client that
// goes away ends the stream at once. A stream with nothing to send is not
// stalled: `stall` counts only while a piece waits for the client to take it.
// Returns whether the connection can serve another request.
asio::awaitable<bool> write_streamed(Connection& conn, Response& res, unsigned version, bool head,
                                     bool keep_alive, beast::flat_buffer& buffer,
                                     std::chrono::steady_clock::duration stall) {
  std::unique_ptr<StreamBody> stream = res.take_stream();
  const bool chunked = version != 10;
  if (!chunked) keep_alive = false;
  std::string head_text;
  append_head(head_text, res, version, chunked ? Framing::Chunked : Framing::UntilClose, 0,
              !keep_alive);
  if (!co_await send_all(conn, asio::buffer(head_text), stall)) co_return false;
  if (head) co_return keep_alive;
  if (conn.closing) {
    stream.reset();
    if (chunked) co_await send_all(conn, asio::buffer(last_chunk), stall);
    co_return false;
  }

  bool ended = false;  // the stream said it was done
  bool gone = false;   // the client closed or broke the connection
  bool write_failed = false;
  bool cut_mid_piece = false;

  auto pump = [&]() -> asio::awaitable<void> {
    std::string size_line;
    for (;;) {
      std::optional<std::string> piece = co_await stream->next();
      if (!piece) {
        ended = true;
        co_return;
      }
      if (piece->empty()) continue;
      std::array<asio::const_buffer, 3> buffers;
      if (chunked) {
        size_line.clear();
        append_number(size_line, piece->size(), 16);
        size_line += "\r\n";
        buffers = {asio::buffer(size_line), asio::buffer(*piece), asio::buffer("\r\n", 2)};
      } else {
        buffers = {asio::buffer(*piece), asio::const_buffer(), asio::const_buffer()};
      }
      cut_mid_piece = true;
      if (!co_await send_all(conn, buffers, stall)) {
        write_failed = true;
        co_return;
      }
      cut_mid_piece = false;
    }
  };
  auto watch = [&]() -> asio::awaitable<void> {
    for (;;) {
      if (buffer.size() >= max_buffered_while_streaming) {
        gone = true;
        co_return;
      }
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) {
        if (ec != asio::error::operation_aborted) gone = true;
        co_return;
      }
      buffer.commit(n);
    }
  };
  auto stop = [&]() -> asio::awaitable<void> {
    // Checked here, on the connection's thread, so a shutdown that came
    // before the wait started is not missed.
    if (conn.closing) co_return;
    conn.stop_timer.expires_at(asio::steady_timer::time_point::max());
    co_await conn.stop_timer.async_wait(use_tuple);
  };

  conn.phase = Connection::Phase::Streaming;
  co_await (pump() || watch() || stop());
  conn.phase = Connection::Phase::Busy;
  // Destroyed now, not with the connection: it may own a session's
  // disconnect notifier.
  stream.reset();

  if (gone || write_failed || cut_mid_piece) co_return false;
  if (chunked && !co_await send_all(conn, asio::buffer(last_chunk), stall)) co_return false;
  const bool go_on = ended && keep_alive && !conn.closing;
  co_return go_on;
}

// ---------------------------------------------------------------------------
// Request body

// Feeds what the buffer holds to the parser, as far as the parser takes it.
// Beast's reads post their completion through the scheduler even when the
// buffer held all they needed; a request that arrived whole is parsed here
// without that round. Stops after the head unless `whole_message`. Returns
// the parser's error; running out of input or of body room is none.
error_code parse_buffered(Parser& parser, beast::flat_buffer& buffer, bool whole_message) {
  error_code ec;
  while (buffer.size() != 0 && !(whole_message ? parser.is_done() : parser.is_header_done())) {
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec || n == 0) break;
  }
  if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
  return ec;
}

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer) noexcept
      : socket_(socket), buffer_(buffer) {}

  void reset(Parser& parser, bool expect_continue) noexcept {
    parser_ = &parser;
    expect_continue_ = expect_continue;
    started_ = false;
    continue_sent_ = false;
  }
  // Reading began: whatever remains cannot be drained reliably.
  bool started() const noexcept { return started_; }
  // A client that asked to be told to go on and never was will not send its body.
  bool withheld() const noexcept { return expect_continue_ && !continue_sent_; }

  // A body of known length that the buffer already holds whole; read_into()
  // waits for the rest of any other.
  std::optional<BodyError> try_read_into(std::string& out, std::size_t limit) override {
    Parser& parser = *parser_;
    if (parser.is_done()) return BodyError::None;
    const auto length = parser.content_length();
    if (!length || started_) return std::nullopt;
    if (*length > limit) return BodyError::TooLarge;
    if (withheld() || buffer_.size() < *length) return std::nullopt;
    started_ = true;
    const std::size_t base = make_room(out, *length);
    if (parse_buffered(parser, buffer_, true) || !parser.is_done()) {
      out.resize(base);
      return BodyError::Invalid;
    }
    return BodyError::None;
  }

  asio::awaitable<BodyError> read_into(std::string& out, std::size_t limit) override {
    Parser& parser = *parser_;
    if (parser.is_done()) co_return BodyError::None;
    const auto length = parser.content_length();
    if (length && *length > limit) co_return BodyError::TooLarge;
    started_ = true;
    if (withheld()) {
      continue_sent_ = true;
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(interim), use_tuple);
      if (ec) co_return BodyError::Invalid;
    }
    if (length) {
      const std::size_t base = make_room(out, *length);
      auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec || !parser.is_done()) {
        out.resize(base);
        co_return BodyError::Invalid;
      }
      co_return BodyError::None;
    }
    // Chunked: read at most one byte past the limit, then refuse.
    const std::size_t base = out.size();
    auto& body = parser.body();
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    while (!parser.is_done()) {
      const std::size_t have = out.size() - base;
      if (have > limit) {
        out.resize(base);
        co_return BodyError::TooLarge;
      }
      const std::size_t room = std::min(cap - have, chunked_read_step);
      out.resize(base + have + room);
      body.data = out.data() + base + have;
      body.size = room;
      auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
      out.resize(base + have + (room - body.size));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        out.resize(base);
        co_return BodyError::Invalid;
      }
    }
    if (out.size() - base > limit) {
      out.resize(base);
      co_return BodyError::TooLarge;
    }
    co_return BodyError::None;
  }

 private:
  // Appends room for a body of `length` bytes to `out` and has the parser
  // write the body there; returns where the room starts.
  std::size_t make_room(std::string& out, std::uint64_t length) {
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(length));
    auto& body = parser_->body();
    body.data = out.data() + base;
    body.size = static_cast<std::size_t>(length);
    return base;
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser* parser_ = nullptr;
  bool expect_continue_ = false;
  bool started_ = false;
  bool continue_sent_ = false;
};

// Reads and discards the rest of a body nobody read; false when it is longer
// than the drain limit or does not arrive in time.
asio::awaitable<bool> drain_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                 const ServerOptions& options) {
  bool done = false;
  auto discard = [&]() -> asio::awaitable<void> {
    std::array<char, 8192> scratch;
    std::size_t total = 0;
    while (!parser.is_done()) {
      auto& body = parser.body();
      body.data = scratch.data();
      body.size = scratch.size();
      auto [ec, n] = co_await bhttp::async_read(conn.socket, buffer, parser, use_tuple);
      total += scratch.size() - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec || total > options.drain_limit) co_return;
    }
    done = true;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, options.drain_timeout);
  co_await (discard() || timer.async_wait(use_tuple));
  co_return done;
}

// Stops sending, reads (bounded) what the client still sends, then the caller
// closes. See linger_limit.
asio::awaitable<void> linger(Connection& conn) {
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto discard = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (total <= linger_limit) {
      auto [read_ec, n] = co_await conn.socket.async_read_some(asio::buffer(scratch), use_tuple);
      if (read_ec) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, linger_timeout);
  co_await (discard() || timer.async_wait(use_tuple));
}

// ---------------------------------------------------------------------------
// The request loop

enum class CloseMode { Plain, Linger };

// The status for a request head that failed to parse; 0 when the connection
// simply ended (or was cancelled) and nothing should be answered.
int refusal_status(const error_code& ec) noexcept {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return ec == asio::error::no_buffer_space ? 431 : 0;
  }
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
      return 0;
    case bhttp::error::header_limit:
    case bhttp::error::buffer_overflow:
      return 431;
    default:
      return 400;
  }
}

// True when the buffer already holds a whole request head (after any empty
// lines before it): reading it then waits on nothing.
bool holds_whole_head(const beast::flat_buffer& buffer) noexcept {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto start = data.find_first_not_of("\r\n");
  return start != std::string_view::npos && data.find("\r\n\r\n", start) != std::string_view::npos;
}

// Reads the rest of a request head whose first bytes are in the buffer but
// not its end: within the head time-out, when there is one.
asio::awaitable<error_code> read_rest_of_head(Connection& conn, beast::flat_buffer& buffer,
                                              Parser& parser, const ServerOptions& options,
                                              bool& timed_out) {
  if (options.head_timeout > std::chrono::steady_clock::duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.head_timeout);
    auto result = co_await (bhttp::async_read_header(conn.socket, buffer, parser, use_tuple) ||
                            timer.async_wait(use_tuple));
    if (result.index() == 1) {
      timed_out = true;
      co_return asio::error::timed_out;
    }
    co_return std::get<0>(std::get<0>(result));
  }
  auto [ec, n] = co_await bhttp::async_read_header(conn.socket, buffer, parser, use_tuple);
  co_return ec;
}

asio::awaitable<CloseMode> serve_requests(Connection& conn, const ConnectionShared& shared,
                                          beast::flat_buffer& buffer) {
  const ServerOptions& options = shared.options;
  ConnectionBody body_source(conn.socket, buffer);
  // Each request's head, header list and body buffer, reused by the next one.
  HeadStore head_store;
  std::vector<Request::Header> headers;
  std::string body_room;
  for (;;) {
    if (conn.closing) co_return CloseMode::Plain;
    conn.phase = Connection::Phase::Idle;
    Parser parser(head_store);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // Body limits are the handlers' (read_body); the parser enforces none.
    parser.body_limit(boost::none);
    // The next request head. The wait for its first bytes is not limited (an
    // idle keep-alive connection); from there on the head must be complete
    // within the head time-out. Usually those first bytes hold the whole head,
    // which is then parsed from the buffer without a coroutine of its own.
    error_code read_ec;
    bool head_timed_out = false;
    if (buffer.size() == 0) {
      auto [ec, n] =
          co_await conn.socket.async_read_some(buffer.prepare(initial_read_buffer), use_tuple);
      read_ec = ec;
      if (!ec) buffer.commit(n);
    }
    // A plain request that arrived whole is read without Beast's parser;
    // any other goes through it, from the same bytes.
    std::optional<PlainRequest> plain;
    if (!read_ec) {
      plain = read_plain_request(
          std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
          options.max_header_bytes, head_store);
    }
    if (!read_ec && !plain) {
      if (holds_whole_head(buffer)) read_ec = parse_buffered(parser, buffer, false);
      if (!read_ec && !parser.is_header_done()) {
        read_ec = co_await read_rest_of_head(conn, buffer, parser, options, head_timed_out);
      }
    }
    conn.phase = Connection::Phase::Busy;
    if (head_timed_out) {
      KLOG_DEBUG(log_target, "request head not complete in time, connection closed");
      co_return CloseMode::Plain;
    }
    if (read_ec) {
      const int status = refusal_status(read_ec);
      if (status == 0 || conn.closing) co_return CloseMode::Plain;
      KLOG_DEBUG(log_target, "malformed request", {"error", read_ec.message()});
      const Response refusal(status);
      co_await write_full(conn, refusal, 11, false, true, options.send_timeout);
      co_return CloseMode::Linger;
    }

    const unsigned version = plain ? 11 : parser.version();
    if (version < 10 || version >= 20) {
      const Response refusal(505);
      co_await write_full(conn, refusal, 11, false, true, options.send_timeout);
      co_return CloseMode::Linger;
    }
    std::optional<Request> received;
    bool keep_alive = false;
    if (plain) {
      const std::string_view text = head_store.text;
      append_fields(head_store, headers);
      std::optional<std::uint64_t> content_length;
      if (plain->has_length) content_length = plain->body_size;
      received.emplace(RequestAccess::make_received(
          text.substr(0, plain->method_size), text.substr(plain->target_at, plain->target_size),
          version, std::move(headers), content_length, false, nullptr, &conn,
          std::move(body_room)));
      const std::size_t body_size = static_cast<std::size_t>(plain->body_size);
      RequestAccess::set_whole_body(
          *received,
          std::string_view(static_cast<const char*>(buffer.data().data()) + plain->head_size,
                           body_size));
      buffer.consume(plain->head_size + body_size);
      keep_alive = !plain->close;
    } else {
      parser.fields(headers);
      const bool expect_continue = version >= 11 && parser.expects_continue();
      body_source.reset(parser, expect_continue);
      std::optional<std::uint64_t> content_length;
      if (auto length = parser.content_length()) content_length = *length;
      received.emplace(RequestAccess::make_received(
          parser.method_text(), parser.target(), version, std::move(headers), content_length,
          parser.chunked(), &body_source, &conn, std::move(body_room)));
      keep_alive = version >= 11 && parser.keep_alive();
    }
    Request& req = *received;
    // A plain request was read whole, body included.
    const auto message_done = [&] { return plain || parser.is_done(); };

    Response res;
    bool failed = false;
    try {
      res = co_await shared.handler(req);
    } catch (const std::exception& e) {
      if (conn.aborted) throw;
      failed = true;
      KLOG_ERROR(log_target, "request handler failed", {"error", e.what()});
    }
    if (failed) {
      res = Response(500);
      keep_alive = false;
    } else if (res.status() < 200 || res.status() > 999) {
      KLOG_ERROR(log_target, "invalid response status", {"status", res.status()});
      res = Response(500);
    }

    // What is left of the body decides whether the connection can go on.
    bool drain = false;
    if (!message_done()) {
      const auto remaining = parser.content_length_remaining();
      if (body_source.started() || body_source.withheld() ||
          RequestAccess::unread_body_abandoned(req) ||
          (remaining && *remaining > options.drain_limit)) {
        keep_alive = false;
      } else {
        drain = true;
      }
    }
    if (conn.closing) keep_alive = false;

    const bool head = req.method() == "HEAD";
    if (res.is_stream()) {
      keep_alive = co_await write_streamed(conn, res, version, head, keep_alive, buffer,
                                           options.send_timeout);
    } else {
      // Written here rather than by write_full(): most answers go out at
      // once, without a coroutine of their own.
      AnswerRest rest;
      if (!start_full(conn, res, version, head, !keep_alive, options.send_timeout, rest)) {
        co_return CloseMode::Plain;
      }
      if (beast::buffer_bytes(rest) != 0 &&
          !co_await send_all(conn, std::move(rest), options.send_timeout)) {
        co_return CloseMode::Plain;
      }
    }
    RequestAccess::recycle(req, headers, body_room);
    head_store.recycle();
    if (keep_alive && drain) keep_alive = co_await drain_body(conn, buffer, parser, options);
    if (!keep_alive) co_return message_done() ? CloseMode::Plain : CloseMode::Linger;
  }
}

}  // namespace

Connection::Connection(ConnectionExecutor ex, tcp::socket s)
    : executor(std::move(ex)),
      socket(std::move(s)),
      stop_timer(executor.inner()),
      request_timer(executor.inner()) {}

void Connection::arm(std::chrono::steady_clock::duration limit) {
  request_timed_out = false;
  request_deadline = std::chrono::steady_clock::now() + limit;
  if (!request_waiting || request_timer.expiry() > *request_deadline) wait_until(*request_deadline);
}

void Connection::wait_until(std::chrono::steady_clock::time_point when) {
  // Moving the expiry ends a pending wait, whose handler then sees an older
  // wait number.
  request_timer.expires_at(when);
  request_waiting = true;
  request_timer.async_wait([self = shared_from_this(), wait = ++request_wait](error_code ec) {
    if (ec || self->request_wait != wait) return;
    self->request_waiting = false;
    if (!self->request_deadline || self->aborted) return;
    if (std::chrono::steady_clock::now() < *self->request_deadline) {
      // Armed again since this wait began: wait for the rest.
      self->wait_until(*self->request_deadline);
      return;
    }
    self->request_deadline.reset();
    self->request_timed_out = true;
    self->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

bool Connection::disarm() {
  request_deadline.reset();
  return std::exchange(request_timed_out, false);
}

void Connection::stop_clock() {
  request_deadline.reset();
  ++request_wait;
  request_waiting = false;
  request_timer.cancel();
}

void Connection::begin_shutdown() {
  closing = true;
  error_code ec;
  switch (phase) {
    case Phase::Idle:
      // Waiting for a request that has not (completely) arrived: nothing is in
      // flight, so the connection closes now.
      socket.cancel(ec);
      break;
    case Phase::Streaming:
      stop_timer.cancel();
      break;
    case Phase::Busy:
      break;  // the answer in progress is sent, then the connection closes
  }
}

void Connection::begin_abort() {
  closing = true;
  aborted = true;
  abort_signal.emit(asio::cancellation_type::terminal);
  error_code ec;
  socket.close(ec);
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<const ConnectionShared> shared) {
  // Room for a whole typical request, so that header and body arrive in one
  // read: the parser's own minimum of 512 bytes splits a probe's report in two.
  beast::flat_buffer buffer;
  buffer.reserve(initial_read_buffer);
  if (shared->options.send_timeout > std::chrono::steady_clock::duration::zero()) {
    // For write_full's first, unclocked attempt. Asynchronous operations are
    // not affected by this mode.
    error_code ec;
    conn->socket.non_blocking(true, ec);
  }
  CloseMode mode = CloseMode::Plain;
  try {
    mode = co_await serve_requests(*conn, *shared, buffer);
  } catch (const std::exception& e) {
    mode = CloseMode::Plain;
    if (!conn->aborted) KLOG_DEBUG(log_target, "connection failed", {"error", e.what()});
  }
  if (mode == CloseMode::Linger && !conn->aborted) {
    try {
      co_await linger(*conn);
    } catch (const std::exception&) {
      // aborted while lingering: closing below is all that is left
    }
  }
  conn->stop_clock();
  error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->socket.close(ec);
}

}  // namespace kestrune::platform::http::detail
