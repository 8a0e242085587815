/*
 * Implements the HTTP endpoints on top of KestruneService. Each query handler decodes its query
 * string, logs the arguments at debug level, builds a service over the shared AppState, awaits one
 * service call and hands the outcome to `answer`. `answer` turns the service error text into 400,
 * Busy into 503 and StorageError into 500, and passes anything else to the endpoint's formatter as
 * a 200 JSON document. `collect` first reads the body, then checks Content-Type and UTF-8,
 * counting each rejection on the shared ops counters, before the service runs. All JSON bodies,
 * error bodies included, go through `json_response`.
 */
#include "handlers.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "build_info.hpp"
#include "handlers/query_params.hpp"
#include "platform/http/query.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "service/arguments.hpp"
#include "service/documents.hpp"
#include "service/service.hpp"

namespace kestrune::handlers {

namespace asio = boost::asio;
namespace json = platform::json;
using service::KestruneService;

namespace {

constexpr std::string_view target = log_target;
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOverloaded = "server overloaded";
constexpr std::string_view kNotJson = "Content-Type must be application/json";

// The body never changes during a run, so it is written once.
const std::string& health_body() {
  // A function-local static is initialised once, on first use, and C++ makes that initialisation
  // thread-safe. Each later call returns the same string.
  static const std::string body = [] {
    std::string out = "{";
    json::append_key(out, "status");
    json::append_string(out, "ok");
    out += ',';
    json::append_key(out, "version");
    json::append_string(out, build_info::full_version);
    out += '}';
    return out;
  }();
  return body;
}

// Every response body in this file passes through here, so each answer carries a JSON content-type
// whatever its status.
http::Response json_response(int status, std::string body) {
  http::Response response(status, std::move(body));
  response.add_header("content-type", kJson);  // a new answer: nothing to replace
  return response;
}

// {"error": message}, the body of every error answer.
http::Response json_error(int status, std::string_view message) {
  // With message "server overloaded" this builds {"error":"server overloaded"}; the message is
  // written through append_string rather than pasted in.
  std::string body = "{";
  json::append_key(body, "error");
  json::append_string(body, message);
  body += '}';
  return json_response(status, std::move(body));
}

// Optional parameters in log lines: the value as given, or that it is absent.
std::string shown(const std::optional<std::string>& value) {
  // For example, an absent value logs as None, and a value abc logs as Some("abc"), with the value
  // written as a JSON string.
  if (!value) return "None";
  std::string out = "Some(";
  json::append_string(out, *value);
  out += ')';
  return out;
}

// The common tail of every query endpoint: the service's error text as 400,
// its refusals as 503 and 500, anything else as the endpoint's document.
template <class Outcome, class Format>
http::Response answer(const AppState& state, const platform::Result<Outcome>& result,
                      std::string_view error_line, Format&& format) {
  // The checks run in a fixed order: argument error, then Busy, then StorageError. Only what is
  // left reaches `format`.
  if (!result) {
    KLOG_DEBUG(target, error_line, {"error", result.error()});
    return json_error(400, result.error());
  }
  if (std::holds_alternative<service::outcome::Busy>(*result)) {
    // Busy always gets the shared overload answer, so its retry-after rule is the same on every
    // endpoint.
    return service_unavailable(state.retry_after_secs);
  }
  if (std::holds_alternative<service::outcome::StorageError>(*result)) {
    return json_error(500, service::outcome::StorageError::text);
  }
  // Formatters that std::get one alternative depend on Busy and StorageError having been removed
  // above. If the service returned any other alternative, std::get would throw bad_variant_access.
  return json_response(200, format(*result));
}

// The Content-Type to test: the header's value, or the empty text when it is
// absent or holds anything but visible ASCII and tabs.
std::string_view content_type_of(const http::Request& request) {
  auto value = request.header("content-type");
  if (!value) return {};
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab is allowed. A control byte, DEL, or any byte above 126 empties the result. For
    // example, "application/json\x01" yields "", which is_application_json rejects.
    if (byte != '\t' && (byte < 32 || byte > 126)) return {};
  }
  return *value;
}

}  // namespace

asio::awaitable<http::Response> health(http::Request&) {
  // The cached body is copied into each response, because json_response takes its string by value.
  co_return json_response(200, health_body());
}

bool is_application_json(std::string_view content_type) noexcept {
  constexpr std::string_view expected = "application/json";
  if (content_type == expected) return true;  // what nearly every client sends
  // When there is no ';', find returns npos and substr keeps the whole value.
  auto media_type = content_type.substr(0, content_type.find(';'));
  // Trimmed like Unicode white space would be; bytes outside ASCII never
  // reach here (content_type_of), so ASCII white space is all there is.
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = media_type.find_first_not_of(space);
  // A value that is empty or all white space names no media type, so it is rejected here.
  if (first == std::string_view::npos) return false;
  // Worked example: " Application/JSON ; charset=utf-8" is cut to " Application/JSON ", trimmed to
  // "Application/JSON", and then matches without regard to case. The length is last - first + 1.
  media_type = media_type.substr(first, media_type.find_last_not_of(space) - first + 1);
  return http::iequals(media_type, expected);
}

http::Response service_unavailable(std::uint64_t retry_after_secs) {
  auto response = json_error(503, kOverloaded);
  // set_header replaces any retry-after already set by json_error. With a value of 0, no header is
  // sent at all.
  if (retry_after_secs != 0) response.set_header("retry-after", std::to_string(retry_after_secs));
  return response;
}

asio::awaitable<http::Response> collect(SharedAppState state, http::Request& request) {
  // A report nearly always arrives whole: then no coroutine is needed to read it.
  auto at_hand = request.body_at_hand();
  // Either branch yields the same BodyResult, so the rest of the handler does not care how the
  // body arrived.
  const http::BodyResult body = at_hand ? *at_hand : co_await http::read_body(request);
  ops::Counters& counters = *state->counters;
  if (!body) {
    // Only TooLarge is counted separately; every other body error counts as Invalid. The HTTP
    // answer itself comes from the body error.
    counters.reject(body.error() == http::BodyError::TooLarge ? ops::CollectRejection::TooLarge
                                                              : ops::CollectRejection::Invalid);
    co_return body.error_response();
  }
  KLOG_DEBUG(target, "Received request in collect handler, body size: " +
                         std::to_string(body->size()) + " bytes");

  // Content-Type is tested only after the body has been read. An oversized body with the wrong
  // type is therefore counted as TooLarge, not MediaType.
  const std::string_view content_type = content_type_of(request);
  if (!is_application_json(content_type)) {
    KLOG_DEBUG(target, "Rejecting request: Content-Type must be application/json",
               {"content_type", content_type});
    counters.reject(ops::CollectRejection::MediaType);
    co_return json_error(415, kNotJson);
  }

  // UTF-8 is checked before the service runs, so the service only ever sees valid text. The
  // description of the first bad spot ends up in the 400 message.
  if (auto bad = platform::utf8::find_error(*body)) {
    const std::string reason = platform::utf8::describe(*bad);
    KLOG_DEBUG(target, "Rejecting payload: body is not valid UTF-8: " + reason);
    counters.reject(ops::CollectRejection::Invalid);
    co_return json_error(400, "request body is not valid UTF-8: " + reason);
  }

  const KestruneService service(*state);
  auto result = co_await service.collect(*body);
  // Every service result is counted here, errors included. The rejections above, made before the
  // service was called, are counted by this handler itself.
  service.count_collect(result);
  if (!result) {
    KLOG_DEBUG(target, "Rejecting payload: " + result.error());
    co_return json_error(400, result.error());
  }
  co_return std::visit(
      [&](const auto& outcome) -> http::Response {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, service::outcome::Inserted>) {
          // The 202 document is built from the whole result, not from the Inserted alternative
          // alone.
          return json_response(202, service::format_collect_result(*result));
        } else if constexpr (std::is_same_v<O, service::outcome::CapacityExceeded>) {
          KLOG_DEBUG(target, "Rejecting insert: dispatcher at capacity", {"tag", outcome.tag});
          // A capacity refusal sends the outcome's own text instead of "server overloaded", but it
          // follows the same retry-after rule as service_unavailable.
          auto response = json_error(503, outcome.text());
          if (state->retry_after_secs != 0) {
            response.set_header("retry-after", std::to_string(state->retry_after_secs));
          }
          return response;
        } else if constexpr (std::is_same_v<O, service::outcome::Busy>) {
          return service_unavailable(state->retry_after_secs);
        } else {
          // Any alternative not matched above falls into this branch and answers 500.
          return json_error(500, service::outcome::StorageError::text);
        }
      },
      *result);
}

asio::awaitable<http::Response> list_tags(SharedAppState state, http::Request& request) {
  auto query = decode_tags_query(request.query());
  // A query string that does not decode never reaches the service. The rejection it produces is
  // not JSON.
  if (!query) co_return http::query_rejection(query.error());
  KLOG_DEBUG(target, "GET /tags request", {"type", query->type});
  auto result = co_await KestruneService(*state).list_tags(query->type);
  co_return answer(*state, result, "GET /tags error", [&](const service::TagsResult& outcome) {
    // This std::get is safe only because `answer` has already filtered out Busy and StorageError.
    const auto& tags = std::get<service::outcome::Tags>(outcome).tags;
    KLOG_DEBUG(target, "GET /tags succeeded", {"count", tags.size()});
    return service::format_list_tags(tags, query->type);
  });
}

asio::awaitable<http::Response> get_latest(SharedAppState state, http::Request& request) {
  auto query = decode_latest_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /latest request", {"tag", q.tag}, {"type", q.type}, {"limit", q.limit});
  // Type and tag are moved into the call because `q` is not read again. format_query_result needs
  // only the outcome.
  auto result =
      co_await KestruneService(*state).get_latest(std::move(q.type), std::move(q.tag), q.limit);
  co_return answer(*state, result, "GET /latest error", service::format_query_result);
}

asio::awaitable<http::Response> get_oldest(SharedAppState state, http::Request& request) {
  auto query = decode_oldest_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /oldest request", {"tag", q.tag}, {"type", q.type}, {"limit", q.limit});
  auto result =
      co_await KestruneService(*state).get_oldest(std::move(q.type), std::move(q.tag), q.limit);
  co_return answer(*state, result, "GET /oldest error", service::format_query_result);
}

asio::awaitable<http::Response> get_sequence(SharedAppState state, http::Request& request) {
  auto query = decode_sequence_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /sequence request", {"tag", q.tag}, {"type", q.type}, {"sequence", q.seq},
             {"limit", q.limit}, {"params.direction", shown(q.direction)});
  // The direction is read before the service runs, so it wins over every
  // other argument error and is answered without the error line.
  auto direction = service::parse_optional_direction(q.direction);
  // A bad direction is answered straight away with the parser's message. No debug line is logged
  // for it.
  if (!direction) co_return json_error(400, direction.error());
  auto result = co_await KestruneService(*state).get_sequence(std::move(q.type), std::move(q.tag),
                                                              q.seq, q.limit, *direction);
  co_return answer(*state, result, "GET /sequence error", service::format_query_result);
}

asio::awaitable<http::Response> get_status(SharedAppState state, http::Request& request) {
  auto query = decode_status_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /status request", {"tag", q.tag}, {"type", q.type});
  // Type and tag are passed without moving, because the formatter lambda below reads q.tag and
  // q.type after the call.
  auto result = co_await KestruneService(*state).get_status(q.type, q.tag);
  co_return answer(*state, result, "GET /status error", [&](const service::StatusResult& outcome) {
    return service::format_status_result(outcome, q.tag, q.type);
  });
}

asio::awaitable<http::Response> get_range(SharedAppState state, http::Request& request) {
  auto query = decode_range_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /range request", {"tag", q.tag}, {"type", q.type},
             {"from", shown(q.from)}, {"to", shown(q.to)}, {"limit", shown(q.limit)},
             {"direction", shown(q.direction)}, {"event", shown(q.event)});
  // Every optional argument is moved through as given. Parsing them and applying their defaults is
  // left to the service.
  auto result = co_await KestruneService(*state).get_range(
      std::move(q.type), std::move(q.tag), std::move(q.from), std::move(q.to), std::move(q.limit),
      std::move(q.direction), std::move(q.event));
  co_return answer(*state, result, "GET /range error", service::format_query_result);
}

asio::awaitable<http::Response> get_changes(SharedAppState state, http::Request& request) {
  auto query = decode_changes_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /changes request", {"tag", q.tag}, {"type", q.type}, {"field", q.field},
             {"min_delta", shown(q.min_delta)}, {"from", shown(q.from)}, {"to", shown(q.to)},
             {"limit", shown(q.limit)}, {"direction", shown(q.direction)});
  // The field argument is required, unlike the optional ones after it. All eight arguments are
  // moved, since `q` is not used afterwards.
  auto result = co_await KestruneService(*state).get_changes(
      std::move(q.type), std::move(q.tag), std::move(q.field), std::move(q.min_delta),
      std::move(q.from), std::move(q.to), std::move(q.limit), std::move(q.direction));
  co_return answer(*state, result, "GET /changes error", service::format_changes_result);
}

asio::awaitable<http::Response> dump_tag(SharedAppState state, http::Request& request) {
  auto query = decode_dump_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /dump request", {"tag", q.tag}, {"type", q.type});
  auto result = co_await KestruneService(*state).dump_tag(std::move(q.type), std::move(q.tag));
  co_return answer(*state, result, "GET /dump error", service::format_query_result);
}

asio::awaitable<http::Response> get_series(SharedAppState state, http::Request& request) {
  auto query = decode_series_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /series request", {"tag", q.tag}, {"type", q.type},
             {"from", shown(q.from)}, {"to", shown(q.to)}, {"points", shown(q.points)});
  // Tag and type stay in `q` for the formatter; only the optional from, to and points are moved.
  auto result = co_await KestruneService(*state).get_series(q.type, q.tag, std::move(q.from),
                                                            std::move(q.to), std::move(q.points));
  co_return answer(*state, result, "GET /series error", [&](const service::SeriesResult& outcome) {
    // SeriesFound is read with std::get on the same guarantee from `answer` as in list_tags.
    return service::format_series_result(std::get<service::outcome::SeriesFound>(outcome), q.tag,
                                         q.type);
  });
}

asio::awaitable<http::Response> get_overview(SharedAppState state, http::Request& request) {
  auto query = decode_overview_query(request.query());
  if (!query) co_return http::query_rejection(query.error());
  auto& q = *query;
  KLOG_DEBUG(target, "GET /overview request", {"type", q.type}, {"window", shown(q.window)});
  // The window is moved, but the type is kept, because format_overview_result needs q.type as
  // well.
  auto result = co_await KestruneService(*state).get_overview(q.type, std::move(q.window));
  co_return answer(*state, result, "GET /overview error",
                   [&](const service::OverviewResult& outcome) {
                     return service::format_overview_result(
                         std::get<service::outcome::OverviewFound>(outcome), q.type);
                   });
}

}  // namespace kestrune::handlers
