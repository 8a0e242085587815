#include "platform/http/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace kestrune::platform::http::detail {

namespace bhttp = boost::beast::http;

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

void RequestParser::fields(std::vector<Request::Header>& out) const {
  const std::string_view text = store_.text;
  out.reserve(out.size() + store_.fields.size());
  for (const auto& f : store_.fields) {
    out.push_back({text.substr(f.name_at, f.name_size), text.substr(f.value_at, f.value_size)});
  }
}

std::size_t RequestParser::keep(beast_view text) {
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
  if (name == bhttp::field::expect && !expect_seen_) {
    expect_seen_ = true;
    expect_continue_ = iequals(std::string_view(value.data(), value.size()), "100-continue");
  }
  const std::size_t name_at = keep(name_string);
  const std::size_t value_at = keep(value);
  store_.fields.push_back({name_at, name_string.size(), value_at, value.size()});
}

std::size_t RequestParser::on_body_impl(beast_view body, boost::beast::error_code& ec) {
  if (room_.data == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(room_.size, body.size());
  if (n != 0) std::memcpy(room_.data, body.data(), n);
  room_.data += n;
  room_.size -= n;
  if (n != body.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast_view body,
                                              boost::beast::error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace kestrune::platform::http::detail
