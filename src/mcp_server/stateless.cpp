/*
 * Serves MCP requests in the stateless mode, where each POST carries its protocol version and
 * client capabilities in params._meta and repeats its method (and a tool's name) in headers.
 * is_stateless_request picks out such requests. handle_stateless_request then checks header and
 * body against each other in a fixed order, answers notifications with 202, and dispatches
 * server/discover, tools/list and tools/call. Successful results go through complete, which adds
 * the server's identity and result type, plus caching hints for the two catalogue answers.
 */
#include "mcp_server/stateless.hpp"

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "build_info.hpp"
#include "mcp_server/catalogue.hpp"
#include "mcp_server/semantics.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace kestrune::mcp_server {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";

// Strips spaces and tabs only: "  a b\t" gives "a b", and an all-blank value gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Null unless params is an object whose _meta member is itself an object, so a non-object _meta
// counts as missing.
const json::object* meta_of(const JsonRpcRequest& request) {
  if (!request.params || !request.params->is_object()) return nullptr;
  const auto* meta = request.params->as_object().if_contains("_meta");
  return meta != nullptr ? meta->if_object() : nullptr;
}

http::Response answer(int status, const JsonRpcResponse& response) {
  http::Response out(status, serialize_response(response));
  out.set_header("content-type", "application/json");
  return out;
}

http::Response refuse(int status, const JsonRpcRequest& request, std::int32_t code,
                      std::string message, std::optional<JsonText> data = std::nullopt) {
  KLOG_DEBUG(kLogTarget, "MCP stateless request refused", {"method", request.method},
             {"code", code}, {"message", message});
  return answer(status, error_response(request.id, code, std::move(message), std::move(data)));
}

// The members every stateless result carries, appended to its object: the
// server's identity, the result type, and for the catalogue answers how long
// they may be kept and by whom (anyone: they do not depend on the caller).
JsonText complete(const JsonText& result, bool cacheable) {
  const std::string& text = result.str();
  // A result that is not object text is passed through unchanged; for "{}" the copy is "{", of
  // size 1, so no comma comes before _meta.
  if (text.size() < 2 || text.front() != '{') return result;
  std::string out(text, 0, text.size() - 1);
  if (out.size() > 1) out += ',';
  out += "\"_meta\":{";
  platform::json::append_key(out, kMetaServerInfo);
  out += "{\"name\":\"kestrune\",\"version\":";
  platform::json::append_string(out, build_info::version);
  out += "}}";
  // serverInfo sits inside _meta, but cacheScope, resultType and ttlMs are added beside _meta at
  // the top level of the result.
  if (cacheable) out += ",\"cacheScope\":\"public\"";
  out += ",\"resultType\":\"complete\"";
  if (cacheable) {
    out += ",\"ttlMs\":";
    platform::json::append_int(out, kCatalogueTtlMs);
  }
  out += '}';
  return JsonText::from_trusted(std::move(out));
}

JsonRpcResponse completed(JsonRpcResponse response, bool cacheable) {
  if (response.result) response.result = complete(*response.result, cacheable);
  return response;
}

JsonRpcResponse discover(std::optional<JsonText> id) {
  const json::object result{
      {"capabilities", json::object{{"tools", json::object{}}}},
      {"instructions", get_semantics()},
      {"supportedVersions", json::array{kStatelessVersion}},
  };
  return success_response(std::move(id), JsonText::from_value(result));
}

std::optional<std::string_view> header_value(const http::Request& request, std::string_view name) {
  auto value = header_text(request, name);
  if (!value) return std::nullopt;
  return trim(*value);
}

}  // namespace

bool is_stateless_request(const JsonRpcRequest& request,
                          std::optional<std::string_view> header_version) {
  // Either signal is enough: the trimmed header equal to the stateless version, or a
  // protocol-version key in _meta, whatever its value.
  if (header_version && trim(*header_version) == kStatelessVersion) return true;
  const auto* meta = meta_of(request);
  return meta != nullptr && meta->contains(kMetaProtocolVersion);
}

std::optional<std::string> decode_header_value(std::string_view value) {
  constexpr std::string_view open = "=?base64?";
  constexpr std::string_view close = "?=";
  // Example: "=?base64?=" has both markers but is 10 bytes, less than the 11 they need together,
  // so it is returned as plain text, like any value lacking either marker.
  if (!value.starts_with(open) || !value.ends_with(close) ||
      value.size() < open.size() + close.size()) {
    return std::string(value);
  }
  return platform::decode_base64(
      value.substr(open.size(), value.size() - open.size() - close.size()));
}

asio::awaitable<http::Response> handle_stateless_request(const McpServerState& state,
                                                         const http::Request& request,
                                                         JsonRpcRequest decoded) {
  const auto header_version = header_value(request, "mcp-protocol-version");
  const json::object* meta = meta_of(decoded);
  const json::value* meta_version =
      meta != nullptr ? meta->if_contains(kMetaProtocolVersion) : nullptr;
  const json::string* version = meta_version != nullptr ? meta_version->if_string() : nullptr;

  // This comparison runs before the other _meta checks, so a body version with a different or
  // missing header is refused as a mismatch even when capabilities are also missing; a non-string
  // version counts as absent.
  if (version != nullptr && (!header_version || *header_version != *version)) {
    co_return refuse(400, decoded, kHeaderMismatch,
                     "Header mismatch: MCP-Protocol-Version does not match the request's "
                     "protocol version");
  }
  if (meta == nullptr) {
    co_return refuse(400, decoded, kInvalidParams, "Invalid params: missing params._meta");
  }
  if (version == nullptr) {
    co_return refuse(400, decoded, kInvalidParams,
                     "Invalid params: missing " + std::string(kMetaProtocolVersion));
  }
  const auto* capabilities = meta->if_contains(kMetaClientCapabilities);
  if (capabilities == nullptr || !capabilities->is_object()) {
    co_return refuse(400, decoded, kInvalidParams,
                     "Invalid params: missing " + std::string(kMetaClientCapabilities));
  }
  // Reached only once header and body agree, so the version is refused as unsupported only when
  // both name it; the error data lists the one supported version.
  if (*version != kStatelessVersion) {
    const json::object data{{"requested", *version}, {"supported", json::array{kStatelessVersion}}};
    co_return refuse(400, decoded, kUnsupportedProtocolVersion,
                     "Unsupported protocol version: " + std::string(*version),
                     JsonText::from_value(data));
  }
  const auto method_header = header_value(request, "mcp-method");
  // An absent header, one with bytes other than text, or one with other letter case differs from
  // the method and is refused.
  if (!method_header || *method_header != decoded.method) {
    co_return refuse(400, decoded, kHeaderMismatch,
                     "Header mismatch: Mcp-Method does not match the request's method");
  }
  if (decoded.method == "tools/call") {
    const json::string* name = nullptr;
    if (decoded.params && decoded.params->is_object()) {
      if (const auto* given = decoded.params->as_object().if_contains("name")) {
        name = given->if_string();
      }
    }
    const auto name_header = header_value(request, "mcp-name");
    // A Mcp-Name that does not decode leaves decoded_name empty, and the check below refuses it.
    const auto decoded_name = name_header ? decode_header_value(*name_header) : std::nullopt;
    if (name == nullptr || !decoded_name || *decoded_name != *name) {
      co_return refuse(400, decoded, kHeaderMismatch,
                       "Header mismatch: Mcp-Name does not match the tool's name");
    }
  }

  // Notifications get 202 with no body, but only after every header check above has passed.
  if (!decoded.id) {
    KLOG_DEBUG(kLogTarget, "MCP stateless notification", {"method", decoded.method});
    co_return http::Response(202);
  }
  KLOG_DEBUG(kLogTarget, "MCP stateless request", {"method", decoded.method});
  if (decoded.method == "server/discover") {
    co_return answer(200, completed(discover(std::move(decoded.id)), true));
  }
  if (decoded.method == "tools/list") {
    co_return answer(200, completed(handle_tools_list(std::move(decoded.id)), true));
  }
  // With no tools_call handler installed, tools/call falls through to the 404 method-not-found
  // refusal.
  if (decoded.method == "tools/call" && state.tools_call) {
    // Absent params are passed on as JSON null.
    json::value params = decoded.params ? std::move(*decoded.params) : json::value(nullptr);
    auto response = co_await state.tools_call(state.app_state, std::move(params),
                                              std::move(decoded.id), state.allow_collect);
    co_return answer(200, completed(std::move(response), false));
  }
  co_return refuse(404, decoded, kMethodNotFound, "Method not found: " + decoded.method);
}

}  // namespace kestrune::mcp_server
