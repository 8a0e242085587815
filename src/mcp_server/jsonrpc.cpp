/*
 * Decodes one JSON-RPC request body with a streaming Boost.JSON parser and writes responses back
 * as compact text. decode_request feeds the body to basic_parser, whose RequestHandler sorts each
 * top-level member or element into a Slot, checks that jsonrpc and method are strings, builds
 * params and id on a value_stack, and stops the parse at the first rule broken. The handler's
 * message and back offset then become a failure with a position; Boost's own errors and trailing
 * text are checked after it. Responses are assembled by string appends in a fixed member order,
 * with JsonText values copied in verbatim.
 */
#include "mcp_server/jsonrpc.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <system_error>

#include "platform/json.hpp"
#include "platform/json_decode.hpp"

namespace kestrune::mcp_server {

namespace pj = platform::json;

// Goes through pj::serialize_sorted, so an object id such as {"b":1,"a":2} comes back as
// {"a":2,"b":1}, not as the client wrote it.
JsonText JsonText::from_value(const boost::json::value& value) {
  return JsonText(pj::serialize_sorted(value));
}

// Produces the JSON literal for the number, e.g. -7 becomes the text -7.
JsonText JsonText::integer(std::int64_t value) {
  std::string text;
  pj::append_int(text, value);
  return JsonText(std::move(text));
}

// The result is a quoted, escaped JSON string, not the raw characters.
JsonText JsonText::string(std::string_view value) {
  std::string text;
  pj::append_string(text, value);
  return JsonText(std::move(text));
}

namespace {

using boost::json::error_code;
using boost::json::string_view;

// These texts follow "expected" in failure messages, e.g. "invalid type: integer `5`, expected
// struct JsonRpcRequest".
constexpr std::string_view kExpecting = "struct JsonRpcRequest";
constexpr std::string_view kExpectingPositional = "struct JsonRpcRequest with 4 elements";
// Array root: at most four elements (jsonrpc, method, params, id), and at least the first two.
constexpr std::size_t kPositionalFields = 4;
constexpr std::size_t kRequiredPositional = 2;

// Which request field a member, or an element of the positional form, fills.
enum class Slot { Jsonrpc, Method, Params, Id, Ignored };

// Indexed by Slot and by element position: the first four Slot enumerators are cast to and from
// these indices, and bit i of seen_ marks kFieldNames[i], so all three must keep the same order.
constexpr std::string_view kFieldNames[] = {"jsonrpc", "method", "params", "id"};

// Drives boost::json::basic_parser over one request. Values of `params` and
// `id` are built on a value stack; unknown members are walked over and
// dropped. On a rule failure the parser is stopped and the handler keeps the
// message and how far before the parser's stop the offending token ends
// (the same convention as the platform decoder, so positions read alike).
class RequestHandler {
 public:
  // The handler adds no size limits of its own; nesting is bounded only by max_depth in
  // decode_request.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit RequestHandler(JsonRpcRequest& request) : request_(request) {}

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  std::ptrdiff_t error_back() const { return error_back_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return on_container_begin(Form::Object, ec); }
  bool on_array_begin(error_code& ec) { return on_container_begin(Form::Array, ec); }

  // size is the count of key-value pairs just closed, which value_stack::push_object takes off the
  // stack to build the object.
  bool on_object_end(std::size_t size, error_code& ec) {
    // Reaching zero closes the root, the only point where required members can be checked; a body
    // cut off earlier gets Boost's syntax error instead.
    if (--depth_ == 0) {
      // Only bits 0 and 1, jsonrpc and method, are required. Example: {"method":"ping"} fails with
      // missing field `jsonrpc`.
      for (std::size_t i = 0; i < kRequiredPositional; ++i) {
        if ((seen_ & (1u << i)) == 0)
          return fail("missing field `" + std::string(kFieldNames[i]) + "`", 0, ec);
      }
      return true;
    }
    // Closing a container nested in params or id adds it to the value being built; containers
    // under ignored members are only counted in depth_.
    if (capturing()) stack_.push_object(size);
    // Depth now 1 means the container that formed a whole member value has closed, so its value
    // can be stored.
    if (depth_ == 1) finish_container();
    return true;
  }

  bool on_array_end(std::size_t size, error_code& ec) {
    if (--depth_ == 0) {
      // Only an array root ends here with depth 0. Example: ["2.0"] has one element, so the
      // message reads invalid length 1.
      if (elements_ < kRequiredPositional) {
        return fail("invalid length " + std::to_string(elements_) + ", expected " +
                        std::string(kExpectingPositional),
                    0, ec);
      }
      return true;
    }
    if (capturing()) stack_.push_array(size);
    if (depth_ == 1) finish_container();
    return true;
  }

  // Root-level key parts gather in key_ to be matched whole in on_key; inside a captured value
  // they go to the value stack, which joins them with the last part.
  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
    } else if (capturing()) {
      stack_.push_chars(part);
    }
    return true;
  }

  // Depth above 1 is a key inside a member value, kept only when that value is params or id.
  bool on_key(string_view last, std::size_t, error_code& ec) {
    if (depth_ > 1) {
      if (capturing()) stack_.push_key(last);
      return true;
    }
    key_.append(last.data(), last.size());
    // Reset first so an unknown key leaves the following value Ignored.
    slot_ = Slot::Ignored;
    for (std::size_t i = 0; i < kPositionalFields; ++i) {
      if (key_ != kFieldNames[i]) continue;
      // Unknown members may repeat; known ones only once, null or not.
      if ((seen_ & (1u << i)) != 0) return fail("duplicate field `" + key_ + "`", 0, ec);
      seen_ |= 1u << i;
      slot_ = static_cast<Slot>(i);
    }
    // Cleared after every root key, matched or not, since the parts of the next key append to it.
    key_.clear();
    return true;
  }

  // Root-level strings gather in string_ because on_scalar needs the whole text; nested ones in
  // params or id stream into the value stack.
  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      string_.append(part.data(), part.size());
    } else if (capturing()) {
      stack_.push_chars(part);
    }
    return true;
  }

  bool on_string(string_view last, std::size_t, error_code& ec) {
    if (depth_ > 1) {
      if (capturing()) stack_.push_string(last);
      return true;
    }
    string_.append(last.data(), last.size());
    pj::Value value;
    value.kind = pj::Value::Kind::String;
    value.text = string_;
    const bool ok = on_scalar(
        value, [&] { return boost::json::value(string_); },
        [&] { return JsonText::string(string_); }, 0, ec);
    string_.clear();
    return ok;
  }

  // Number text is gathered at every depth, because on_number uses it as an id's text and
  // on_double reparses it; on_number clears it after each number.
  bool on_number_part(string_view part, error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }

  bool on_int64(std::int64_t number, string_view last, error_code& ec) {
    number_.append(last.data(), last.size());
    // A negative zero is a float to us, as it is to the tools that read
    // numbers back as text ("-0.0").
    if (number == 0 && number_.front() == '-') return on_double(-0.0, {}, ec);
    // Non-negative integers are recorded as Unsigned, so only negative ones stay Signed; a params
    // value 5 is built as a uint64.
    if (number >= 0) return on_uint64(static_cast<std::uint64_t>(number), {}, ec);
    pj::Value value;
    value.kind = pj::Value::Kind::Signed;
    value.signed_integer = number;
    return on_number(value, boost::json::value(number), ec);
  }

  bool on_uint64(std::uint64_t number, string_view last, error_code& ec) {
    number_.append(last.data(), last.size());
    pj::Value value;
    value.kind = pj::Value::Kind::Unsigned;
    value.unsigned_integer = number;
    return on_number(value, boost::json::value(number), ec);
  }

  // Also receives integers too large for 64 bits, which Boost.JSON reports as doubles; an id still
  // keeps their digits because its text comes from number_.
  bool on_double(double number, string_view last, error_code& ec) {
    number_.append(last.data(), last.size());
    // from_chars rounds correctly, which Boost.JSON's fast path does not promise.
    double exact = number;
    const auto parsed = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // If from_chars fails or stops short of the end of the text, Boost's value is kept.
    if (parsed.ec != std::errc{} || parsed.ptr != number_.data() + number_.size()) exact = number;
    pj::Value value;
    value.kind = pj::Value::Kind::Float;
    value.floating = exact;
    return on_number(value, boost::json::value(exact), ec);
  }

  bool on_bool(bool b, error_code& ec) {
    pj::Value value;
    value.kind = pj::Value::Kind::Bool;
    value.boolean = b;
    // Trace: for true starting at offset 10 the stop is 10, and back -3 gives last = 13, the final
    // e; false needs -4 for its extra letter.
    const char* text = b ? "true" : "false";
    // The parser stops at the first letter of a literal.
    return on_scalar(
        value, [&] { return boost::json::value(b); }, [&] { return JsonText::from_trusted(text); },
        b ? -3 : -4, ec);
  }

  // null has four letters like true, so it shares back -3.
  bool on_null(error_code& ec) {
    return on_scalar(
        pj::Value{}, [] { return boost::json::value(nullptr); },
        [] { return JsonText::from_trusted("null"); }, -3, ec);
  }

  // With the default parse options comments are syntax errors before reaching here; basic_parser
  // still needs these handlers to exist.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Form { Object, Array };

  // Only params and id values are built; jsonrpc and method must be scalars, and Ignored members
  // are walked without storing anything.
  bool capturing() const { return slot_ == Slot::Params || slot_ == Slot::Id; }

  // The field a value directly inside the root fills. In the positional form
  // that is decided by the element's index; a fifth element is one too many.
  bool begin_member_value(error_code& ec, std::ptrdiff_t back) {
    // In the object form on_key has already set the slot, so nothing happens here.
    if (form_ == Form::Array) {
      // Example: in ["2.0","m",null,1,0] the fifth element finds elements_ == 4 and fails as
      // trailing characters.
      if (elements_ == kPositionalFields) return fail("trailing characters", back, ec);
      // Index 0 to 3 maps to Jsonrpc, Method, Params and Id in turn.
      slot_ = static_cast<Slot>(elements_++);
    }
    return true;
  }

  bool on_container_begin(Form form, error_code& ec) {
    // The first container is the root; its kind fixes the form for the rest of the parse.
    if (depth_ == 0) {
      form_ = form;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (!begin_member_value(ec, 0)) return false;
      // A container where jsonrpc or method belongs fails at once with a type error naming an
      // object or array.
      if (slot_ == Slot::Jsonrpc || slot_ == Slot::Method) {
        pj::Value value;
        value.kind = form == Form::Object ? pj::Value::Kind::Object : pj::Value::Kind::Array;
        return fail_type(value, "a string", 0, ec);
      }
      // Starts a fresh value for this member; a container under an Ignored member is only counted
      // in depth_.
      if (capturing()) stack_.reset();
    }
    ++depth_;
    return true;
  }

  // A whole container value directly inside the root has ended.
  void finish_container() {
    if (capturing()) {
      boost::json::value value = stack_.release();
      if (slot_ == Slot::Params) {
        request_.params = std::move(value);
      } else {
        // A container id is stored as key-sorted compact text via from_value, whereas a scalar id
        // keeps its text as written.
        request_.id = JsonText::from_value(value);
      }
    }
    // A later root-level value fills nothing until a key or an element index assigns a new slot.
    slot_ = Slot::Ignored;
  }

  // dom is Boost's value, used when the number lands in params; an id takes number_ instead.
  bool on_number(const pj::Value& value, boost::json::value dom, error_code& ec) {
    // The id keeps the number exactly as written.
    const bool ok = on_scalar(
        value, [&] { return std::move(dom); }, [&] { return JsonText::from_trusted(number_); }, 1,
        ec);
    // Cleared whichever path on_scalar took, including a failure at depth 0 and numbers nested in
    // any member.
    number_.clear();
    return ok;
  }

  template <class MakeValue, class MakeText>
  bool on_scalar(const pj::Value& value, MakeValue make_value, MakeText make_text,
                 std::ptrdiff_t back, error_code& ec) {
    // A scalar body such as 5 is rejected here; with back 1 and stop 1 the offending character is
    // offset 0, reported as column 1.
    if (depth_ == 0) return fail_type(value, kExpecting, back, ec);
    // Inside a member value: appended to params or id only while capturing.
    if (depth_ > 1) {
      if (capturing()) push(make_value());
      return true;
    }
    if (!begin_member_value(ec, back)) return false;
    const bool is_null = value.kind == pj::Value::Kind::Null;
    switch (slot_) {
      case Slot::Jsonrpc:
      case Slot::Method:
        // Only the type is checked; the jsonrpc text is stored as given and not compared with any
        // version here.
        if (value.kind != pj::Value::Kind::String) return fail_type(value, "a string", back, ec);
        (slot_ == Slot::Jsonrpc ? request_.jsonrpc : request_.method) = value.text;
        break;
      case Slot::Params:
        // A JSON null leaves params absent, the same as not sending it.
        if (is_null) {
          request_.params.reset();
        } else {
          request_.params = make_value();
        }
        break;
      case Slot::Id:
        // A null id leaves the request without an id, so it is handled as a notification.
        if (is_null) {
          request_.id.reset();
        } else {
          // JsonText::string re-escapes a string, a number keeps its written digits, and true or
          // false keep their literal.
          request_.id = make_text();
        }
        break;
      case Slot::Ignored:
        break;
    }
    // Reset after every root-level scalar, so each member or element fills at most one slot.
    slot_ = Slot::Ignored;
    return true;
  }

  // Copies one scalar nested inside params or id onto the value stack.
  void push(boost::json::value value) {
    switch (value.kind()) {
      case boost::json::kind::null:
        stack_.push_null();
        break;
      case boost::json::kind::bool_:
        stack_.push_bool(value.get_bool());
        break;
      case boost::json::kind::int64:
        stack_.push_int64(value.get_int64());
        break;
      case boost::json::kind::uint64:
        stack_.push_uint64(value.get_uint64());
        break;
      case boost::json::kind::double_:
        stack_.push_double(value.get_double());
        break;
      case boost::json::kind::string:
        stack_.push_string(value.get_string());
        break;
      default:
        break;  // containers are built by their end events
    }
  }

  // pj::describe renders the offending value, e.g. integer `5`.
  bool fail_type(const pj::Value& value, std::string_view expecting, std::ptrdiff_t back,
                 error_code& ec) {
    return fail("invalid type: " + pj::describe(value) + ", expected " + std::string(expecting),
                back, ec);
  }

  // Only one failure is recorded, since returning false stops the parse.
  bool fail(std::string message, std::ptrdiff_t back, error_code& ec) {
    failed_ = true;
    error_ = std::move(message);
    error_back_ = back;
    // decode_request tests failed() before ec, so this code is never reported; the handler's
    // message is.
    ec = boost::json::error::exception;  // any code stops the parser
    return false;
  }

  JsonRpcRequest& request_;
  Form form_ = Form::Object;
  std::size_t depth_ = 0;     // open containers, the root's included
  std::size_t elements_ = 0;  // positional form: elements seen
  unsigned seen_ = 0;         // object form: known members seen, one bit per field
  Slot slot_ = Slot::Ignored;
  boost::json::value_stack stack_;
  std::string key_;
  std::string string_;
  std::string number_;
  bool failed_ = false;
  std::string error_;
  std::ptrdiff_t error_back_ = 0;
};

// The four JSON whitespace characters, allowed after the request value.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

platform::Result<JsonRpcRequest> decode_request(std::string_view body) {
  JsonRpcRequest request;
  boost::json::parse_options options;
  // Nesting deeper than 128 levels ends the parse with a Boost error.
  options.max_depth = 128;
  boost::json::basic_parser<RequestHandler> parser(options, request);
  error_code ec;
  // more=false marks the body as the whole message, so an incomplete value is an error rather than
  // a wait for input; stop is where parsing ended.
  const std::size_t stop = parser.write_some(false, body.data(), body.size(), ec);
  const RequestHandler& handler = parser.handler();
  if (handler.failed()) {
    // last is the offset of the offending token's last character, and position_suffix is given it
    // one-based.
    const auto last = static_cast<std::ptrdiff_t>(stop) - handler.error_back();
    return platform::failure(handler.error() +
                             pj::position_suffix(body, static_cast<std::size_t>(last) + 1));
  }
  // A Boost error with no handler failure, such as malformed syntax or excess depth.
  if (ec) return platform::failure(pj::syntax_error_message(body, stop, ec));
  // Anything but whitespace after the one complete value, such as a second request, is reported as
  // trailing characters at its one-based position.
  for (std::size_t i = stop; i < body.size(); ++i) {
    if (!is_space(body[i]))
      return platform::failure("trailing characters" + pj::position_suffix(body, i + 1));
  }
  return request;
}

// Appends to out without clearing it, so a caller may write into a buffer that already holds text.
void write_response(std::string& out, const JsonRpcResponse& response) {
  out.append("{\"jsonrpc\":");
  pj::append_string(out, response.jsonrpc);
  if (response.result) {
    out.append(",\"result\":");
    out.append(response.result->str());
  }
  if (response.error) {
    out.append(",\"error\":{\"code\":");
    pj::append_int(out, response.error->code);
    out.append(",\"message\":");
    pj::append_string(out, response.error->message);
    if (response.error->data) {
      out.append(",\"data\":");
      out.append(response.error->data->str());
    }
    out.push_back('}');
  }
  out.append(",\"id\":");
  // An absent id goes out as null, which is also how the parse-error replies carry theirs.
  out.append(response.id ? std::string_view(response.id->str()) : std::string_view("null"));
  out.push_back('}');
}

std::string serialize_response(const JsonRpcResponse& response) {
  std::string out;
  write_response(out, response);
  return out;
}

JsonRpcResponse success_response(std::optional<JsonText> id, JsonText result) {
  JsonRpcResponse response;
  response.result = std::move(result);
  response.id = std::move(id);
  return response;
}

JsonRpcResponse error_response(std::optional<JsonText> id, std::int32_t code, std::string message,
                               std::optional<JsonText> data) {
  JsonRpcResponse response;
  response.error = JsonRpcError{code, std::move(message), std::move(data)};
  response.id = std::move(id);
  return response;
}

JsonRpcResponse invalid_utf8_response() {
  return error_response(std::nullopt, kParseError, "Parse error: invalid UTF-8");
}

JsonRpcResponse parse_error_response(std::string_view description) {
  return error_response(std::nullopt, kParseError, "Parse error: " + std::string(description));
}

JsonRpcResponse tool_result(std::optional<JsonText> id, std::string_view text, bool is_error) {
  // Written straight out in key order: the text may be a whole buffer's
  // document, which is better not copied through a DOM.
  std::string result;
  // The fixed framing is 53 bytes with false plus the two quotes of the text, so 64 covers it;
  // escaping can still grow the text.
  result.reserve(text.size() + 64);
  result.append("{\"content\":[{\"text\":");
  pj::append_string(result, text);
  result.append(",\"type\":\"text\"}],\"isError\":");
  pj::append_bool(result, is_error);
  result.push_back('}');
  return success_response(std::move(id), JsonText::from_trusted(std::move(result)));
}

JsonRpcResponse mcp_success(std::optional<JsonText> id, const boost::json::value& value) {
  // The value becomes text first and is then embedded as one escaped JSON string, so {"a":1}
  // reaches the client as "{\"a\":1}".
  return tool_result(std::move(id), pj::serialize_sorted(value), false);
}

// The document is embedded as given; it is neither checked nor re-sorted here.
JsonRpcResponse mcp_success_json(std::optional<JsonText> id, std::string_view document) {
  return tool_result(std::move(id), document, false);
}

// Example: message no such tag gives the text Error: no such tag.
JsonRpcResponse mcp_error(std::optional<JsonText> id, std::string_view message) {
  std::string text = "Error: ";
  text.append(message);
  return tool_result(std::move(id), text, true);
}

}  // namespace kestrune::mcp_server
