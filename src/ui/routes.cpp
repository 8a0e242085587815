/*
 * Serves the dashboard's compiled-in files over HTTP. find_asset looks a name up in the asset
 * list, and serve turns the asset into one of two answers: a 200 with its body and content type,
 * or a bare 304 when the request's If-None-Match matches the asset's ETag. Every answer except the
 * 404 carries the same security headers. The page is sent with no-cache, so browsers revalidate it
 * each time, while the hash-named files may be kept. The page is reachable only at /ui/, never
 * under its own file name.
 */
#include "ui/routes.hpp"

#include <string>

#include "platform/http/request.hpp"
#include "ui/assets.hpp"

namespace kestrune::ui {

namespace http = platform::http;

namespace {

constexpr std::string_view page_name = "index.html";
constexpr std::string_view page_cache = "no-cache";
// The answers follow a request that carries credentials: no shared cache may
// keep them.
constexpr std::string_view file_cache = "private, max-age=31536000, immutable";

// Strips spaces and tabs from both ends. A value made only of blanks gives an empty view: " \t"
// yields "", and " W/\"a\" " yields W/"a".
std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view space = " \t";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void add_safety_headers(http::Response& response) {
  response.set_header("content-security-policy", content_security_policy);
  response.set_header("x-content-type-options", "nosniff");
  response.set_header("referrer-policy", "no-referrer");
}

http::Response serve(const http::Request& request, const Asset& asset, std::string_view cache) {
  const auto if_none_match = request.header("if-none-match");
  // A missing header, or one that matches none of the entries, gives a full 200.
  const bool unchanged = if_none_match && etag_matches(*if_none_match, asset.etag);
  http::Response response(unchanged ? 304 : 200);
  // A 304 still carries the ETag and caching headers, but no body and no content type.
  if (!unchanged) {
    response.set_body(std::string(asset.body));
    response.set_header("content-type", asset.content_type);
  }
  response.set_header("etag", asset.etag);
  response.set_header("cache-control", cache);
  add_safety_headers(response);
  return response;
}

boost::asio::awaitable<http::Response> page(http::Request& request) {
  // The lookup result is dereferenced unchecked, so the page must be among the assets.
  co_return serve(request, *find_asset(page_name), page_cache);
}

boost::asio::awaitable<http::Response> file(http::Request& request) {
  const std::string_view name = request.path_param();
  // Asking for index.html by name gives 404, so the page never gets the year-long file cache
  // policy.
  const Asset* asset = name == page_name ? nullptr : find_asset(name);
  if (asset == nullptr) co_return http::Response(404);
  co_return serve(request, *asset, file_cache);
}

boost::asio::awaitable<http::Response> to_page(http::Request& request) {
  std::string location = "/ui/";
  // The query is kept: a request for /ui?tag=a redirects to /ui/?tag=a.
  if (!request.query().empty()) location.append("?").append(request.query());
  http::Response response(301);
  response.set_header("location", location);
  add_safety_headers(response);
  co_return response;
}

}  // namespace

// Scans the assets in order and returns the first whose name is equal, or null when none is.
const Asset* find_asset(std::string_view name) noexcept {
  for (const Asset& asset : assets()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) noexcept {
  // Walks the comma-separated list one entry at a time. For example, 'W/"x", "abc"' is checked as
  // W/"x" and then as "abc", and each entry is compared after its W/ prefix is dropped. Entries
  // that are empty, or blank between two commas, never match. An empty header value returns false
  // at once.
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    std::string_view candidate = trim(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    if (candidate == "*") return true;
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (candidate == etag) return true;
  }
  return false;
}

void add_routes(http::Router& router) {
  router.get("/ui", to_page);
  router.get("/ui/", page);
  router.get("/ui/{file}", file);
}

}  // namespace kestrune::ui
