#pragma once

// The JSON-RPC 2.0 records the MCP server reads and writes, and the two
// builders that wrap a tool outcome into an MCP tool result.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::mcp_server {

// A JSON value held as its compact text. Request ids live in this form so that
// they go back to the client as written: 1.5 stays 1.5, 1.0 stays 1.0 and an
// integer beyond 64 bits keeps every digit. Result values live in it so that a
// large result document is written once, not copied through a DOM.
class JsonText {
 public:
  // Compact text with every object's members in key order.
  static JsonText from_value(const boost::json::value& value);
  // `text` must already be one compact, well-formed JSON value.
  static JsonText from_trusted(std::string text) { return JsonText(std::move(text)); }
  static JsonText integer(std::int64_t value);
  static JsonText string(std::string_view value);

  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A request as decoded from one message body. `params` and `id` are absent
// when missing or JSON null; an absent id makes the request a notification.
struct JsonRpcRequest {
  std::string jsonrpc;  // any text is accepted
  std::string method;
  std::optional<boost::json::value> params;
  std::optional<JsonText> id;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<JsonText> data;  // written only when present
};

// Either `result` or `error` is set, never both. `id` absent goes out as null.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<JsonText> result;
  std::optional<JsonRpcError> error;
  std::optional<JsonText> id;
};

// The JSON-RPC error codes this server answers with.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
// A header that disagrees with the body it came with.
inline constexpr std::int32_t kHeaderMismatch = -32020;
inline constexpr std::int32_t kUnsupportedProtocolVersion = -32022;

// Decodes one request from a message body (already known to be UTF-8). Takes
// the object form, whose unknown members are ignored and whose known members
// may appear once each, or the positional form, an array of two to four
// elements in field order; a batch therefore fails. The failure text is the
// description a parse error carries, position included, e.g.
//   duplicate field `id` at line 1 column 37
//   invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1
//   invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7
platform::Result<JsonRpcRequest> decode_request(std::string_view body);

// Compact, members in the fixed order jsonrpc, result, error, id; error
// members in the order code, message, data.
void write_response(std::string& out, const JsonRpcResponse& response);
std::string serialize_response(const JsonRpcResponse& response);

JsonRpcResponse success_response(std::optional<JsonText> id, JsonText result);
JsonRpcResponse error_response(std::optional<JsonText> id, std::int32_t code, std::string message,
                               std::optional<JsonText> data = std::nullopt);

// The transports' answers to a body they cannot take, id null: -32700 with
// "Parse error: invalid UTF-8", or "Parse error: " and the decoder's description.
JsonRpcResponse invalid_utf8_response();
JsonRpcResponse parse_error_response(std::string_view description);

// An MCP tool result with one text item:
//   {"content":[{"text":<text>,"type":"text"}],"isError":<is_error>}
JsonRpcResponse tool_result(std::optional<JsonText> id, std::string_view text, bool is_error);

// Successful tool result whose text is `value` as compact, key-sorted JSON.
JsonRpcResponse mcp_success(std::optional<JsonText> id, const boost::json::value& value);
// The same for a document already rendered as compact JSON text.
JsonRpcResponse mcp_success_json(std::optional<JsonText> id, std::string_view document);
// Failed tool result (still a JSON-RPC success) reading "Error: " + message.
JsonRpcResponse mcp_error(std::optional<JsonText> id, std::string_view message);

}  // namespace kestrune::mcp_server
