/*
 * Reads an HTTP request head into a HeadStore in two ways. RequestParser takes Beast parser
 * callbacks: it appends the method, target and each field name and value to the store's text,
 * records their offsets, and copies body bytes into a room set by the caller. read_plain_request
 * parses by hand only a narrow HTTP/1.1 form whose body is already whole, and refuses anything
 * else. Fields are stored as offsets into one string, so reallocation as it grows leaves them
 * valid; append_fields turns them into views afterwards.
 */
#include "platform/http/request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace kestrune::platform::http::detail {

namespace bhttp = boost::beast::http;

// The store starts empty, so the method sits at offset 0 and the target right after it, as
// method_text() and target() assume.
RequestParser::RequestParser(HeadStore& store) noexcept : store_(store) {
  store_.text.clear();
  store_.fields.clear();
}

std::string_view RequestParser::method_text() const noexcept {
  return std::string_view(store_.text).substr(0, method_size_);
}

std::string_view RequestParser::target() const noexcept {
  return std::string_view(store_.text).substr(method_size_, target_size_);
}

void append_fields(const HeadStore& store, std::vector<Request::Header>& out) {
  const std::string_view text = store.text;
  // The views stay valid only while store.text is not modified again.
  out.reserve(out.size() + store.fields.size());
  for (const auto& f : store.fields) {
    out.push_back({text.substr(f.name_at, f.name_size), text.substr(f.value_at, f.value_size)});
  }
}

void RequestParser::fields(std::vector<Request::Header>& out) const {
  append_fields(store_, out);
}

std::size_t RequestParser::keep(beast_view text) {
  // An offset is returned instead of a pointer because append may reallocate the text.
  const std::size_t at = store_.text.size();
  store_.text.append(text.data(), text.size());
  return at;
}

void RequestParser::on_request_impl(verb method, beast_view method_str, beast_view target,
                                    int version, boost::beast::error_code&) {
  method_ = method;
  method_size_ = method_str.size();
  target_size_ = target.size();
  version_ = static_cast<unsigned>(version);
  keep(method_str);
  keep(target);
}

void RequestParser::on_field_impl(bhttp::field name, beast_view name_string, beast_view value,
                                  boost::beast::error_code&) {
  // Only the first Expect field decides expect_continue_; later ones are merely stored.
  if (name == bhttp::field::expect && !expect_seen_) {
    expect_seen_ = true;
    expect_continue_ = iequals(std::string_view(value.data(), value.size()), "100-continue");
  }
  const std::size_t name_at = keep(name_string);
  const std::size_t value_at = keep(value);
  store_.fields.push_back({name_at, name_string.size(), value_at, value.size()});
}

std::size_t RequestParser::on_body_impl(beast_view body, boost::beast::error_code& ec) {
  // Without a room nothing is consumed, and need_buffer makes Beast keep the bytes for a later
  // call.
  if (room_.data == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  // With 10 bytes of room and 25 offered, 10 are copied, the room is left empty, and need_buffer
  // leaves the other 15 with Beast.
  const std::size_t n = std::min(room_.size, body.size());
  if (n != 0) std::memcpy(room_.data, body.data(), n);
  room_.data += n;
  room_.size -= n;
  if (n != body.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast_view body,
                                              boost::beast::error_code& ec) {
  // Chunk bodies fill the same room; the chunk size is not used.
  return on_body_impl(body, ec);
}

// ---------------------------------------------------------------------------
// The plain request

namespace {

// Character classes of the plain request: a strict subset of what HTTP
// allows, so that whatever is read here reads the same through Beast.
enum : unsigned char { token_char = 1, target_char = 2, value_char = 4 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  // Values allow visible ASCII, space and tab; bytes from 0x80 up are refused here.
  for (int c = 0x21; c <= 0x7e; ++c) classes[c] |= value_char;
  classes[' '] |= value_char;
  classes['\t'] |= value_char;
  for (int c = 0; c < 256; ++c) {
    if (token_chars[c]) classes[c] |= token_char;
  }
  for (int c = '0'; c <= '9'; ++c) classes[c] |= target_char;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= target_char;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= target_char;
  // Target characters are letters, digits and these marks, so a target with any other byte is
  // refused.
  for (char c : std::string_view("-._~!$&'()*+,;=:@/?%")) {
    classes[static_cast<unsigned char>(c)] |= target_char;
  }
  return classes;
}

constexpr std::array<unsigned char, 256> classes = make_classes();

bool is(char c, unsigned char cls) noexcept {
  return (classes[static_cast<unsigned char>(c)] & cls) != 0;
}

// A field that the plain reading must look at: its framing or its connection.
enum class Special { None, ContentLength, Connection, Other };

// Names compared by length first: most fields are none of these.
Special special_field(std::string_view name) noexcept {
  // Switching on the length means most names cost no comparison at all.
  switch (name.size()) {
    case 14:
      return iequals(name, "content-length") ? Special::ContentLength : Special::None;
    case 10:
      return iequals(name, "connection") ? Special::Connection : Special::None;
    // Fields that change how the request is framed or answered: such a
    // request is left to Beast.
    case 17:
      return iequals(name, "transfer-encoding") ? Special::Other : Special::None;
    case 6:
      return iequals(name, "expect") ? Special::Other : Special::None;
    case 7:
      return iequals(name, "upgrade") ? Special::Other : Special::None;
    case 16:
      return iequals(name, "proxy-connection") ? Special::Other : Special::None;
    default:
      return Special::None;
  }
}

// Whether every character of [from, to) is of the class.
bool all_of_class(const char* from, const char* to, unsigned char cls) noexcept {
  unsigned char all = cls;
  // One byte outside the class clears the bit and makes the result false; an empty range is true.
  for (; from != to; ++from) all &= classes[static_cast<unsigned char>(*from)];
  return all != 0;
}

// read_plain_request() without its store: the fields' offsets are into the
// head, appended to `fields`.
std::optional<PlainRequest> read_plain_head(std::string_view input, std::size_t header_limit,
                                            std::vector<HeadStore::FieldAt>& fields) {
  const char* const begin = input.data();
  // The head is searched only within header_limit, so a longer head is refused. The body-size
  // check below uses the whole input.
  const char* const end = begin + std::min(input.size(), header_limit);
  const char* p = begin;
  const auto at = [begin](const char* where) { return static_cast<std::size_t>(where - begin); };

  // Request line: method SP target SP "HTTP/1.1" CRLF.
  PlainRequest request;
  while (p != end && is(*p, token_char)) ++p;
  request.method_size = at(p);
  if (request.method_size == 0 || p == end || *p != ' ') return std::nullopt;
  request.target_at = at(++p);
  while (p != end && is(*p, target_char)) ++p;
  request.target_size = at(p) - request.target_at;
  // " HTTP/1.1\r\n" is 11 characters, so any other version or framing is refused.
  if (request.target_size == 0 || end - p < 11 || std::string_view(p, 11) != " HTTP/1.1\r\n") {
    return std::nullopt;
  }
  p += 11;

  // Fields: name ":" OWS value OWS CRLF, up to the blank line.
  bool seen_length = false;
  bool seen_connection = false;
  for (;;) {
    // A CRLF at the start of a line is the blank line that ends the head.
    if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') {
      p += 2;
      break;
    }
    const char* const name = p;
    while (p != end && is(*p, token_char)) ++p;
    const std::string_view name_text(name, at(p) - at(name));
    if (name_text.empty() || p == end || *p != ':') return std::nullopt;
    ++p;
    // The value runs up to the first CR, which must be followed by LF. A bare LF inside it fails
    // the value check below.
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', at(end) - at(p)));
    if (cr == nullptr || end - cr < 2 || cr[1] != '\n') return std::nullopt;
    while (p != cr && (*p == ' ' || *p == '\t')) ++p;
    const char* value_end = cr;
    while (value_end != p && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value_text(p, at(value_end) - at(p));
    // Empty values are refused, as are values with bytes outside the value class.
    if (value_text.empty() || !all_of_class(p, value_end, value_char)) return std::nullopt;
    p = cr + 2;

    switch (special_field(name_text)) {
      case Special::None:
        break;
      case Special::ContentLength:
        // Digits only, no leading zero, far from overflowing.
        if (seen_length || value_text.size() > 15 ||
            (value_text[0] == '0' && value_text.size() > 1)) {
          return std::nullopt;
        }
        for (const char c : value_text) {
          if (c < '0' || c > '9') return std::nullopt;
          request.body_size = request.body_size * 10 + static_cast<std::uint64_t>(c - '0');
        }
        seen_length = true;
        break;
      case Special::Connection:
        // Only one Connection field is accepted, with exactly "close" or "keep-alive"; a list such
        // as "keep-alive, close" is refused.
        if (seen_connection) return std::nullopt;
        if (iequals(value_text, "close")) {
          request.close = true;
        } else if (!iequals(value_text, "keep-alive")) {
          return std::nullopt;
        }
        seen_connection = true;
        break;
      case Special::Other:
        return std::nullopt;
    }
    // Offsets count from the start of the input, which becomes the start of store.text.
    fields.push_back({at(name), name_text.size(), at(value_text.data()), value_text.size()});
  }
  request.head_size = at(p);
  request.has_length = seen_length;
  // The body too must be here already.
  if (input.size() - request.head_size < request.body_size) return std::nullopt;
  return request;
}

}  // namespace

std::optional<PlainRequest> read_plain_request(std::string_view input, std::size_t header_limit,
                                               HeadStore& store) {
  auto request = read_plain_head(input, header_limit, store.fields);
  if (!request) {
    // The fields appended by the failed attempt are removed.
    store.fields.clear();
    return std::nullopt;
  }
  // The head whole: the fields' offsets are into it.
  store.text.assign(input.data(), request->head_size);
  return request;
}

}  // namespace kestrune::platform::http::detail
