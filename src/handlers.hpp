#pragma once

// HTTP endpoints: each adapts a request to a service call and an outcome to a
// response; validation, storage and documents belong to the service.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "platform/http/handler.hpp"

namespace kestrune::handlers {

namespace http = platform::http;

// Every line of the endpoints goes to this target.
inline constexpr std::string_view log_target = "kestrune::handlers";

// GET /health: always 200 {"status":"ok","version":"1.2.0-<commit>"}.
boost::asio::awaitable<http::Response> health(http::Request& request);

// POST /api/v1/collect: one payload, 202 {"sequence":n,"status":"ok"} once
// storage has assigned its sequence.
boost::asio::awaitable<http::Response> collect(SharedAppState state, http::Request& request);

// The query endpoints, GET /api/v1/...: 200 with the endpoint's document, 400
// for arguments (plain text when the query string does not decode, JSON from
// the service otherwise), 503 under back-pressure, 500 when storage is gone.
boost::asio::awaitable<http::Response> list_tags(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_latest(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_oldest(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_sequence(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_status(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_range(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_changes(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> dump_tag(SharedAppState state, http::Request& request);
// The dashboard's two: one tag's records in time buckets, and every tag of a
// type at a glance.
boost::asio::awaitable<http::Response> get_series(SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> get_overview(SharedAppState state, http::Request& request);

// Whether a Content-Type value names application/json: the media type before
// any ';', trimmed, compared ignoring ASCII case; parameters are ignored.
bool is_application_json(std::string_view content_type) noexcept;

// The overload answer: 503 {"error":"server overloaded"} with "retry-after"
// set to `retry_after_secs`, left out when that is 0.
http::Response service_unavailable(std::uint64_t retry_after_secs);

}  // namespace kestrune::handlers
