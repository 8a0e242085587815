/*
 * Writes HTTP/1.1 requests into a reused string and parses responses incrementally. feed() moves a
 * ResponseParser through phases: the head is gathered in line_ until the blank line, parse_head()
 * picks the body framing (none, Content-Length, chunked or until close), and body bytes are
 * counted, never kept. Chunked bodies cycle through ChunkSize, ChunkData and ChunkEnd until a zero
 * size leads to Trailer. finish() settles a close-delimited body when the connection ends, and
 * reset() must run before each new response.
 */
#include "loadgen/http.hpp"

#include <charconv>

namespace kestrune::loadgen {

namespace {

// Cap on the gathered head and on any chunk-size or trailer line; longer input is an Error.
constexpr std::size_t max_head = 64 * 1024;

// Only ASCII A to Z are folded to lower case, which is enough for header names and tokens.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Also drops a trailing CR, which chunk-size and trailer lines keep because they are split on LF
// alone.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Matches one element of a comma-separated value, ignoring case and blanks; e.g. "gzip, Chunked"
// contains "chunked".
bool contains_token(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Leaves the head open: callers add their own fields and the blank line that ends it.
void write_head(std::string& out, const RequestHead& head, std::string_view method,
                std::string_view target) {
  out.clear();
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nhost: ";
  out += head.host;
  out += "\r\n";
  if (!head.authorization.empty()) {
    out += "authorization: ";
    out += head.authorization;
    out += "\r\n";
  }
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte becomes two characters and "==", two become three characters and "=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

void write_post(std::string& out, const RequestHead& head, std::string_view target,
                std::string_view body) {
  write_head(out, head, "POST", target);
  out += "content-type: application/json\r\ncontent-length: ";
  char digits[24];
  // to_chars writes the decimal length without a terminator; append stops at the pointer it
  // returns.
  out.append(digits, std::to_chars(digits, digits + sizeof digits, body.size()).ptr);
  out += "\r\n\r\n";
  out += body;
}

void write_get(std::string& out, const RequestHead& head, std::string_view target) {
  write_head(out, head, "GET", target);
  // A GET has no body, so this CRLF alone ends the head.
  out += "\r\n";
}

void ResponseParser::reset() {
  phase_ = Phase::Head;
  line_.clear();
  status_ = 0;
  closes_ = false;
  remaining_ = 0;
  body_bytes_ = 0;
}

// Parses the head collected in line_ and picks the body framing.
bool ResponseParser::parse_head() {
  std::string_view head = line_;
  const auto first_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_end);
  // The code must sit at offsets 9 to 11, as in "HTTP/1.1 200 OK"; a shorter status line or
  // another protocol is an error.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return false;
  // HTTP/1.0 closes by default unless the response asks for keep-alive.
  const bool http10 = status_line.substr(5, 3) == "1.0";
  if (std::from_chars(status_line.data() + 9, status_line.data() + 12, status_).ec != std::errc{})
    return false;
  closes_ = http10;
  bool have_length = false, chunked = false;
  std::uint64_t length = 0;
  std::string_view rest = head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    // Lines without a colon are skipped rather than rejected.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (iequals(name, "content-length")) {
      if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc{})
        return false;
      have_length = true;
    } else if (iequals(name, "transfer-encoding")) {
      chunked = contains_token(value, "chunked");
    } else if (iequals(name, "connection")) {
      if (contains_token(value, "close")) closes_ = true;
      if (http10 && contains_token(value, "keep-alive")) closes_ = false;
    }
  }
  line_.clear();
  // 1xx, 204 and 304 never carry a body; chunked wins over Content-Length when both are sent, and
  // with neither the body runs to the close, which therefore also closes.
  if (status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    phase_ = Phase::Done;
  } else if (chunked) {
    phase_ = Phase::ChunkSize;
  } else if (have_length) {
    remaining_ = length;
    phase_ = length == 0 ? Phase::Done : Phase::Length;
  } else {
    phase_ = Phase::UntilClose;
    closes_ = true;
  }
  return true;
}

bool ResponseParser::parse_chunk_size() {
  std::string_view text = line_;
  // Chunk extensions after ';' are ignored; the size is hexadecimal, and 0 ends the data and
  // starts the trailer.
  text = text.substr(0, text.find(';'));
  text = trim(text);
  if (text.empty()) return false;
  if (std::from_chars(text.data(), text.data() + text.size(), remaining_, 16).ec != std::errc{})
    return false;
  line_.clear();
  phase_ = remaining_ == 0 ? Phase::Trailer : Phase::ChunkData;
  return true;
}

ResponseParser::State ResponseParser::feed(const char* data, std::size_t size, std::size_t& used) {
  std::size_t i = 0;
  while (i < size && phase_ != Phase::Done) {
    switch (phase_) {
      case Phase::Head: {
        // Append up to the end of the head; the search restarts a little
        // before the old end so a "\r\n\r\n" split across reads is found.
        const std::size_t before = line_.size();
        line_.append(data + i, size - i);
        const std::size_t from = before >= 3 ? before - 3 : 0;
        const auto end = line_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (line_.size() > max_head) return State::Error;
          i = size;
          break;
        }
        // Only this read's bytes up to the blank line are used. Example: 10 bytes held before and
        // the blank line found at 12 put the head's end at 16, so 6 bytes of this read are used;
        // bytes past it are cut from line_ and read from data instead.
        i += end + 4 - before;
        // The last field keeps its CRLF so parse_head can split every field on "\r\n".
        line_.resize(end + 2);
        if (!parse_head()) return State::Error;
        // The loop goes on with the same data, so the final head can follow in this very read.
        if (status_ / 100 == 1) reset();  // an interim answer: the real one follows
        break;
      }
      case Phase::Length:
      case Phase::ChunkData: {
        // Counts up to the bytes still owed by the length or the chunk, without storing them.
        const std::uint64_t take = std::min<std::uint64_t>(remaining_, size - i);
        i += take;
        remaining_ -= take;
        body_bytes_ += take;
        if (remaining_ == 0) phase_ = phase_ == Phase::Length ? Phase::Done : Phase::ChunkEnd;
        break;
      }
      case Phase::UntilClose:
        // Everything until the close belongs to the body.
        body_bytes_ += size - i;
        i = size;
        break;
      case Phase::ChunkEnd:
        // The CRLF after a chunk's data.
        if (data[i] == '\n') phase_ = Phase::ChunkSize;
        ++i;
        break;
      case Phase::ChunkSize:
      case Phase::Trailer: {
        const char c = data[i++];
        // Lines end at LF; a CR before it stays in line_ and is trimmed or matched later.
        if (c != '\n') {
          if (line_.size() > max_head) return State::Error;
          line_ += c;
          break;
        }
        if (phase_ == Phase::ChunkSize) {
          if (!parse_chunk_size()) return State::Error;
        } else {
          // Trailer fields end with an empty line.
          const bool empty = line_.empty() || line_ == "\r";
          line_.clear();
          if (empty) phase_ = Phase::Done;
        }
        break;
      }
      case Phase::Done:
        break;
    }
  }
  // After Done, used below size means bytes beyond this response arrived.
  used = i;
  return phase_ == Phase::Done ? State::Done : State::NeedMore;
}

ResponseParser::State ResponseParser::finish() {
  // Only a body that runs to the close may end with the connection; any other unfinished phase is
  // an Error.
  if (phase_ == Phase::UntilClose) {
    phase_ = Phase::Done;
    return State::Done;
  }
  return phase_ == Phase::Done ? State::Done : State::Error;
}

}  // namespace kestrune::loadgen
