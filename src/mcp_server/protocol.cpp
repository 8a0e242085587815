/*
 * Routes each decoded request to its answer by method name. initialize returns the capabilities,
 * the semantics text as instructions, the negotiated protocol version and server info; ping
 * returns an empty object; notifications/initialized gets nothing; tools/list returns the
 * catalogue. tools/call goes through the function carried in McpContext and is awaited inside the
 * coroutine, with the context's state and collect flag moved into it. Anything else, including
 * tools/call when no function is set, gets the -32601 error naming the method.
 */
#include "mcp_server/protocol.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <type_traits>
#include <utility>

#include "build_info.hpp"
#include "mcp_server/catalogue.hpp"
#include "mcp_server/semantics.hpp"
#include "mcp_server/tools.hpp"
#include "platform/log.hpp"

namespace kestrune::mcp_server {

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";

// Compile-time check that the real handler converts to ToolsCallHandler, so it can be stored in
// McpContext.
static_assert(std::is_convertible_v<decltype(&handle_tools_call), ToolsCallHandler>,
              "handle_tools_call must fit McpContext::tools_call");

JsonRpcResponse method_not_found(std::optional<JsonText> id, std::string_view method) {
  return error_response(std::move(id), kMethodNotFound, "Method not found: " + std::string(method));
}

}  // namespace

bool is_handshake_version(std::string_view version) noexcept {
  for (const std::string_view known : kHandshakeVersions) {
    if (version == known) return true;
  }
  return false;
}

// Returns the matching element of kHandshakeVersions, never the offered string, so the view stays
// valid after params is gone.
std::string_view negotiate_handshake_version(const std::optional<boost::json::value>& params) {
  if (params && params->is_object()) {
    if (const auto* offered = params->as_object().if_contains("protocolVersion")) {
      if (offered->is_string()) {
        for (const std::string_view known : kHandshakeVersions) {
          if (offered->as_string() == known) return known;
        }
      }
    }
  }
  // Missing params, a non-object, no protocolVersion, a non-string or an unlisted version all land
  // here.
  return kLatestHandshakeVersion;
}

JsonRpcResponse handle_initialize(std::optional<JsonText> id,
                                  const std::optional<boost::json::value>& params) {
  // Key order here does not matter: from_value writes the members sorted.
  boost::json::object result{
      // Tools only: no resources, prompts or logging.
      {"capabilities", boost::json::object{{"tools", boost::json::object{}}}},
      {"instructions", get_semantics()},
      {"protocolVersion", negotiate_handshake_version(params)},
      {"serverInfo", boost::json::object{{"name", "kestrune"}, {"version", build_info::version}}},
  };
  return success_response(std::move(id), JsonText::from_value(result));
}

JsonRpcResponse handle_ping(std::optional<JsonText> id) {
  return success_response(std::move(id), JsonText::from_trusted("{}"));
}

boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_mcp_request(McpContext ctx,
                                                                          JsonRpcRequest request) {
  KLOG_DEBUG(kLogTarget, "MCP tool call", {"method", request.method});
  const std::string& method = request.method;
  if (method == "initialize") co_return handle_initialize(std::move(request.id), request.params);
  if (method == "ping") co_return handle_ping(std::move(request.id));
  // Tested before anything reads the id, so this method gets no reply even when it carries one.
  if (method == "notifications/initialized") co_return std::nullopt;
  if (method == "tools/list") co_return handle_tools_list(std::move(request.id));
  // An empty tools_call falls through to the method-not-found answer.
  if (method == "tools/call" && ctx.tools_call) {
    // Missing params reach the handler as JSON null.
    boost::json::value params =
        request.params ? std::move(*request.params) : boost::json::value(nullptr);
    co_return co_await ctx.tools_call(std::move(ctx.app_state), std::move(params),
                                      std::move(request.id), ctx.allow_collect);
  }
  // Other notifications included: a notification we do not know is still
  // answered, and a transport that must not answer drops it.
  co_return method_not_found(std::move(request.id), method);
}

}  // namespace kestrune::mcp_server
