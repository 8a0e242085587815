#include "mcp_server/tools.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_state.hpp"
#include "mcp_server/semantics.hpp"
#include "platform/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "service/arguments.hpp"
#include "service/documents.hpp"
#include "service/outcomes.hpp"
#include "service/service.hpp"

namespace kestrune::mcp_server {

namespace asio = boost::asio;
namespace json = boost::json;
namespace outcome = service::outcome;
using platform::Result;
using service::KestruneService;

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";

constexpr std::string_view kCollectDisabled =
    "collect is disabled via configuration (set mcp.allow_collect=true to enable)";
constexpr std::string_view kDumpDisabled =
    "dump is disabled via configuration (set endpoints.dump=true to enable)";
constexpr std::string_view kOverloaded = "server overloaded, try again later";

// Limits read as JSON integers go to the service as counts.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

using OptionalText = std::optional<std::string>;

std::string missing(std::string_view name) {
  return "missing required argument: " + std::string(name);
}

// An argument by member name; arguments that are not an object hold none.
const json::value* find_argument(const json::value& arguments, std::string_view name) {
  const auto* object = arguments.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

// Required text arguments: a member of any other JSON type is as good as
// missing.
Result<std::string> string_arg(const json::value& arguments, std::string_view name) {
  const auto* value = find_argument(arguments, name);
  if (value != nullptr && value->is_string()) return std::string(value->get_string());
  return platform::failure(missing(name));
}

// Counts given as JSON numbers: only a non-negative integer written without
// fraction or exponent counts; anything else (-3, 5.0, "5") is absent, and the
// caller's default applies.
std::optional<std::uint64_t> integer_arg(const json::value& arguments, std::string_view name) {
  const auto* value = find_argument(arguments, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

// The optional arguments the service reads as text, as an HTTP query would
// carry them: a number becomes its JSON text (so 5 is a limit of 5 and 2.5 is
// refused by the service with its own message). Null is absent.
Result<OptionalText> opt_str_arg(const json::value& arguments, std::string_view name) {
  const auto* value = find_argument(arguments, name);
  if (value == nullptr) return OptionalText{};
  switch (value->kind()) {
    case json::kind::null:
      return OptionalText{};
    case json::kind::string:
      return OptionalText(std::string(value->get_string()));
    case json::kind::int64:
      return OptionalText(std::to_string(value->get_int64()));
    case json::kind::uint64:
      return OptionalText(std::to_string(value->get_uint64()));
    case json::kind::double_:
      return OptionalText(platform::json::format_float(value->get_double()));
    default:
      return platform::failure("argument '" + std::string(name) + "' must be a string");
  }
}

// The arguments every per-tag query shares. Callers report `tag` before
// `type`; `limit` absent means the caller's default.
struct QueryArgs {
  Result<std::string> tag;
  Result<std::string> type;
  std::optional<std::uint64_t> limit;
};

QueryArgs parse_query_args(const json::value& arguments) {
  return QueryArgs{string_arg(arguments, "tag"), string_arg(arguments, "type"),
                   integer_arg(arguments, "limit")};
}

// The first failing reading of a query's tag and type, tag first.
const std::string* query_args_error(const QueryArgs& args) {
  if (!args.tag) return &args.tag.error();
  if (!args.type) return &args.type.error();
  return nullptr;
}

// Busy and StorageError, which every service outcome may be and no document
// renders.
template <class Outcome>
std::optional<std::string_view> refusal(const Outcome& result) {
  if (std::holds_alternative<outcome::Busy>(result)) return kOverloaded;
  if (std::holds_alternative<outcome::StorageError>(result)) return outcome::StorageError::text;
  return std::nullopt;
}

// The service's answer as a tool result: its error text or refusal with
// isError, anything else (NotFound, OutOfRange, EmptyWindow included) as the
// document the HTTP API would send.
template <class Outcome, class Format>
JsonRpcResponse answer(std::optional<JsonText> id, const Result<Outcome>& result, Format&& format) {
  if (!result) return mcp_error(std::move(id), result.error());
  if (auto text = refusal(*result)) return mcp_error(std::move(id), *text);
  return mcp_success_json(std::move(id), format(*result));
}

asio::awaitable<JsonRpcResponse> tool_collect(const AppState& state, const json::value& arguments,
                                              std::optional<JsonText> id, bool allow_collect) {
  if (!allow_collect) co_return mcp_error(std::move(id), kCollectDisabled);
  auto payload = string_arg(arguments, "payload");
  if (!payload) co_return mcp_error(std::move(id), payload.error());
  const KestruneService service(state);
  const auto result = co_await service.collect(*payload);
  service.count_collect(result);
  if (result) {
    if (const auto* full = std::get_if<outcome::CapacityExceeded>(&*result)) {
      co_return mcp_error(std::move(id), full->text());
    }
  }
  co_return answer(std::move(id), result, service::format_collect_result);
}

asio::awaitable<JsonRpcResponse> tool_list_tags(const AppState& state, const json::value& arguments,
                                                std::optional<JsonText> id) {
  auto type = string_arg(arguments, "type");
  if (!type) co_return mcp_error(std::move(id), type.error());
  const KestruneService service(state);
  const auto result = co_await service.list_tags(*type);
  co_return answer(std::move(id), result, [&](const service::TagsResult& tags) {
    return service::format_list_tags(std::get<outcome::Tags>(tags).tags, *type);
  });
}

enum class End { Newest, Oldest };

asio::awaitable<JsonRpcResponse> tool_get_end(const AppState& state, const json::value& arguments,
                                              std::optional<JsonText> id, End end) {
  auto args = parse_query_args(arguments);
  if (const auto* error = query_args_error(args)) co_return mcp_error(std::move(id), *error);
  const std::size_t limit = args.limit.value_or(1);
  const KestruneService service(state);
  auto query = end == End::Newest
                   ? service.get_latest(std::move(*args.type), std::move(*args.tag), limit)
                   : service.get_oldest(std::move(*args.type), std::move(*args.tag), limit);
  const auto result = co_await std::move(query);
  co_return answer(std::move(id), result, service::format_query_result);
}

asio::awaitable<JsonRpcResponse> tool_dump_tag(const AppState& state, const json::value& arguments,
                                               std::optional<JsonText> id) {
  // Refused before the arguments are read: the tool is off, whatever it is given.
  if (!state.dump_enabled) co_return mcp_error(std::move(id), kDumpDisabled);
  auto args = parse_query_args(arguments);
  if (const auto* error = query_args_error(args)) co_return mcp_error(std::move(id), *error);
  const KestruneService service(state);
  const auto result = co_await service.dump_tag(std::move(*args.type), std::move(*args.tag));
  co_return answer(std::move(id), result, service::format_query_result);
}

asio::awaitable<JsonRpcResponse> tool_get_sequence(const AppState& state,
                                                   const json::value& arguments,
                                                   std::optional<JsonText> id) {
  auto args = parse_query_args(arguments);
  if (const auto* error = query_args_error(args)) co_return mcp_error(std::move(id), *error);
  const auto seq = integer_arg(arguments, "seq");
  if (!seq) co_return mcp_error(std::move(id), missing("seq"));
  // Only a string names a direction; any other value leaves the default.
  auto direction = storage::QueryDirection::Forward;
  if (const auto* given = find_argument(arguments, "direction"); given && given->is_string()) {
    auto parsed = service::parse_direction(given->get_string());
    if (!parsed) co_return mcp_error(std::move(id), parsed.error());
    direction = *parsed;
  }
  const KestruneService service(state);
  const auto result = co_await service.get_sequence(std::move(*args.type), std::move(*args.tag),
                                                    *seq, args.limit.value_or(1), direction);
  co_return answer(std::move(id), result, service::format_query_result);
}

// Reads optional text arguments in the order given; the first one of a type
// that no text stands for is the failure.
Result<void> read_texts(const json::value& arguments,
                        std::initializer_list<std::pair<std::string_view, OptionalText*>> wanted) {
  for (const auto& [name, out] : wanted) {
    auto text = opt_str_arg(arguments, name);
    if (!text) return platform::failure(text.error());
    *out = std::move(*text);
  }
  return {};
}

asio::awaitable<JsonRpcResponse> tool_get_range(const AppState& state, const json::value& arguments,
                                                std::optional<JsonText> id) {
  auto args = parse_query_args(arguments);
  if (const auto* error = query_args_error(args)) co_return mcp_error(std::move(id), *error);
  OptionalText from, to, limit, direction, event;
  const auto read = read_texts(arguments, {{"from", &from},
                                           {"to", &to},
                                           {"limit", &limit},
                                           {"direction", &direction},
                                           {"event", &event}});
  if (!read) co_return mcp_error(std::move(id), read.error());
  const KestruneService service(state);
  const auto result = co_await service.get_range(std::move(*args.type), std::move(*args.tag),
                                                 std::move(from), std::move(to), std::move(limit),
                                                 std::move(direction), std::move(event));
  co_return answer(std::move(id), result, service::format_query_result);
}

asio::awaitable<JsonRpcResponse> tool_get_changes(const AppState& state,
                                                  const json::value& arguments,
                                                  std::optional<JsonText> id) {
  auto args = parse_query_args(arguments);
  if (const auto* error = query_args_error(args)) co_return mcp_error(std::move(id), *error);
  auto field = string_arg(arguments, "field");
  if (!field) co_return mcp_error(std::move(id), field.error());
  OptionalText min_delta, from, to, limit, direction;
  const auto read = read_texts(arguments, {{"min_delta", &min_delta},
                                           {"from", &from},
                                           {"to", &to},
                                           {"limit", &limit},
                                           {"direction", &direction}});
  if (!read) co_return mcp_error(std::move(id), read.error());
  const KestruneService service(state);
  const auto result = co_await service.get_changes(
      std::move(*args.type), std::move(*args.tag), std::move(*field), std::move(min_delta),
      std::move(from), std::move(to), std::move(limit), std::move(direction));
  co_return answer(std::move(id), result, service::format_changes_result);
}

asio::awaitable<JsonRpcResponse> tool_get_status(const AppState& state,
                                                 const json::value& arguments,
                                                 std::optional<JsonText> id) {
  auto args = parse_query_args(arguments);
  if (const auto* error = query_args_error(args)) co_return mcp_error(std::move(id), *error);
  const KestruneService service(state);
  const auto result = co_await service.get_status(*args.type, *args.tag);
  co_return answer(std::move(id), result, [&](const service::StatusResult& status) {
    return service::format_status_result(status, *args.tag, *args.type);
  });
}

}  // namespace

namespace {

// The name a tools/call is counted under: the tool's, or "unknown", so that
// callers cannot grow the set of names.
std::string_view tool_label(std::string_view name) {
  static constexpr std::string_view kTools[] = {
      "collect",      "list_tags", "get_latest",  "get_oldest", "dump_tag",
      "get_sequence", "get_range", "get_changes", "get_status", "get_semantics"};
  for (std::string_view tool : kTools) {
    if (tool == name) return tool;
  }
  return "unknown";
}

}  // namespace

asio::awaitable<JsonRpcResponse> handle_tools_call(std::shared_ptr<const AppState> app_state,
                                                   json::value params, std::optional<JsonText> id,
                                                   bool allow_collect) {
  std::string name;
  static const json::value no_arguments;  // null: every lookup finds nothing
  const json::value* arguments = &no_arguments;
  if (const auto* object = params.if_object()) {
    if (const auto* given = object->if_contains("name"); given && given->is_string()) {
      name = given->get_string();
    }
    if (const auto* given = object->if_contains("arguments")) arguments = given;
  }
  KLOG_DEBUG(kLogTarget, "MCP tools/call dispatch", {"tool", name});
  app_state->counters->tool_called(tool_label(name));

  // Every step below runs inside this frame, which keeps the state alive.
  const AppState* state = app_state.get();
  const json::value& args = *arguments;
  if (name == "collect")
    co_return co_await tool_collect(*state, args, std::move(id), allow_collect);
  if (name == "list_tags") co_return co_await tool_list_tags(*state, args, std::move(id));
  if (name == "get_latest")
    co_return co_await tool_get_end(*state, args, std::move(id), End::Newest);
  if (name == "get_oldest")
    co_return co_await tool_get_end(*state, args, std::move(id), End::Oldest);
  if (name == "dump_tag") co_return co_await tool_dump_tag(*state, args, std::move(id));
  if (name == "get_sequence") co_return co_await tool_get_sequence(*state, args, std::move(id));
  if (name == "get_range") co_return co_await tool_get_range(*state, args, std::move(id));
  if (name == "get_changes") co_return co_await tool_get_changes(*state, args, std::move(id));
  if (name == "get_status") co_return co_await tool_get_status(*state, args, std::move(id));
  if (name == "get_semantics") co_return handle_tool_get_semantics(std::move(id));
  // A protocol failure, not a tool result: the agent asked for a tool we do
  // not have.
  co_return error_response(std::move(id), kMethodNotFound, "Unknown tool: " + name);
}

}  // namespace kestrune::mcp_server
