/*
 * Turns a raw query string into decoded name and value pairs. decode_query splits the string into
 * pieces and each piece into a name and a value. decode_piece decodes each part through Boost.URL
 * when every escape is well formed, and byte by byte otherwise. Either way the result passes
 * through make_utf8, which replaces each invalid UTF-8 sequence with U+FFFD, so decoding never
 * fails.
 */
#include "platform/http/query.hpp"

#include <utility>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace kestrune::platform::http {

namespace {

// Decoding of a piece with a malformed escape: what can be decoded is, the
// rest is kept.
void decode_lenient(std::string_view piece, std::string& out) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < piece.size() &&
               boost::urls::grammar::hexdig_value(piece[i + 1]) >= 0 &&
               boost::urls::grammar::hexdig_value(piece[i + 2]) >= 0) {
      // Two hex digits make one byte: "%4a" gives 4*16+10 = 74, the byte 'J', and i then steps
      // past both digits.
      out += static_cast<char>(boost::urls::grammar::hexdig_value(piece[i + 1]) * 16 +
                               boost::urls::grammar::hexdig_value(piece[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
}

// The UTF-8 sequence at s[i]: its length and whether it is valid. An invalid
// one is as long as its maximal subpart (at least one byte), the unit that one
// U+FFFD replaces.
std::pair<std::size_t, bool> scan_utf8(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t len;
  // These bounds apply to the first continuation byte only. They refuse overlong forms (E0
  // 80..9F), surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  // A sequence cut off by the end of the string stops early. For example, E2 82 at the end gives k
  // = 2 with len 3, which is one invalid unit.
  while (k < len && i + k < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    // E0 80 stops at k = 1 because 0x80 is below 0xA0, so the lone lead byte gets one U+FFFD and
    // 0x80 is scanned again as a byte of its own.
    bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) break;
    ++k;
  }
  return {k, k == len};
}

void make_utf8(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // A piece that is all ASCII is already valid, so it is left without copying.
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    auto [len, valid] = scan_utf8(s, i);
    if (valid) {
      out.append(s, i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  s = std::move(out);
}

std::string decode_piece(std::string_view piece) {
  std::string out;
  // This fails when any '%' lacks two hex digits, and then the lenient decoder keeps such escapes
  // as text.
  auto encoded = boost::urls::make_pct_string_view(piece);
  if (encoded) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    out = encoded->decode(opts);
  } else {
    decode_lenient(piece, out);
  }
  make_utf8(out);
  return out;
}

}  // namespace

std::vector<QueryParam> decode_query(std::string_view raw) {
  std::vector<QueryParam> params;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Consecutive or trailing '&' give empty pieces. For example, "a=1&&b" yields only ("a","1")
    // and ("b","").
    if (piece.empty()) continue;
    // Only the first '=' splits the piece, so "a=b=c" gives the value "b=c".
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    params.push_back({decode_piece(name), decode_piece(value)});
  }
  return params;
}

Response query_rejection(std::string_view description) {
  std::string body = "Failed to deserialize query string: ";
  body += description;
  return Response::text(400, std::move(body));
}

}  // namespace kestrune::platform::http
