/*
 * Tests the JSON-RPC layer of the MCP server. It covers decode_request on accepted object and
 * positional forms, and on failures with their exact error text and position. It follows how a
 * request id travels unchanged into a response, the member order of serialised responses, and the
 * MCP tool-result envelopes. The decode tables are value-parameterised suites whose expected text
 * is either summary() of the decoded request or the error message.
 */
#include "mcp_server/jsonrpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace kestrune::mcp_server {
namespace {

// A decoded request in one line, for comparing whole requests in tables:
// jsonrpc|method|params or -|id or -
std::string summary(const JsonRpcRequest& request) {
  // params goes through boost::json::serialize, which is why 2.5 reads back as 2.5E0 in the table.
  // id uses the text its JsonText holds.
  return request.jsonrpc + "|" + request.method + "|" +
         (request.params ? boost::json::serialize(*request.params) : "-") + "|" +
         (request.id ? request.id->str() : "-");
}

struct DecodeCase {
  const char* body;
  const char* expected;  // summary() on success, the failure text otherwise
};

// Found by gtest through argument-dependent lookup, so failing cases are labelled with their body
// text.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.body;
}

class DecodeAccepts : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeAccepts, Request) {
  const auto request = decode_request(GetParam().body);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(summary(*request), GetParam().expected);
}

// Accepted forms: members in any order, repeated unknown members of any content, escaped member
// names, surrounding whitespace, and arrays of two to four elements read as jsonrpc, method,
// params, id.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecodeAccepts,
    testing::Values(
        DecodeCase{R"({"jsonrpc":"2.0","method":"ping","id":1})", "2.0|ping|-|1"},
        DecodeCase{R"({"method":"tools/call","id":"a","jsonrpc":"2.0","params":{"name":"x"}})",
                   R"(2.0|tools/call|{"name":"x"}|"a")"},
        // jsonrpc is not checked; null params and id mean none.
        DecodeCase{R"({"jsonrpc":"1.0","method":"m","params":null,"id":null})", "1.0|m|-|-"},
        DecodeCase{R"({"jsonrpc":"","method":""})", "||-|-"},
        // Unknown members are skipped, whatever they hold, even repeated.
        DecodeCase{R"({"x":{"method":1,"id":[{}]},"jsonrpc":"2.0","x":[1,{"y":null}],)"
                   R"("method":"ping","extra":true})",
                   "2.0|ping|-|-"},
        // Member names are compared after unescaping.
        DecodeCase{R"({"json\u0072pc":"2.0","m\u0065thod":"p\u0069ng"})", "2.0|ping|-|-"},
        DecodeCase{" \n{ \"jsonrpc\" : \"2.0\" ,\n \"method\" : \"ping\" } \n", "2.0|ping|-|-"},
        // params keeps its structure; numbers as JSON reads them.
        DecodeCase{R"({"jsonrpc":"2.0","method":"m","params":[1,-2,2.5,"s",[],{"k":{"z":false}}]})",
                   R"(2.0|m|[1,-2,2.5E0,"s",[],{"k":{"z":false}}]|-)"},
        DecodeCase{R"({"jsonrpc":"2.0","method":"m","params":"text"})", R"(2.0|m|"text"|-)"},
        // Positional form: two to four elements in field order.
        DecodeCase{R"(["2.0","ping"])", "2.0|ping|-|-"},
        DecodeCase{R"(["2.0","tools/list",{"cursor":"c"}])", R"(2.0|tools/list|{"cursor":"c"}|-)"},
        DecodeCase{R"(["2.0","ping",null,7])", "2.0|ping|-|7"},
        DecodeCase{R"(["2.0","ping",[1],{"b":1,"a":2}])", R"(2.0|ping|[1]|{"a":2,"b":1})"}));

class DecodeRefuses : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRefuses, WithDescription) {
  const auto request = decode_request(GetParam().body);
  // The streamed message is built only when the assertion fails, that is when a request is
  // present, so *request is only read then.
  ASSERT_FALSE(request) << summary(*request);
  EXPECT_EQ(request.error(), GetParam().expected);
}

// Positions are line and column where the decoder stopped. In the first case column 38 is the
// closing quote of the second "method" key, so a duplicate is reported at its name before its
// value is read. A missing field is reported at the closing brace, column 24 for a 24-character
// body.
INSTANTIATE_TEST_SUITE_P(
    Failures, DecodeRefuses,
    testing::Values(
        // A known member twice, even when both are null.
        DecodeCase{R"({"jsonrpc":"2.0","method":"a","method":"b"})",
                   "duplicate field `method` at line 1 column 38"},
        DecodeCase{R"({"jsonrpc":"2.0","method":"a","id":null,"id":null})",
                   "duplicate field `id` at line 1 column 44"},
        DecodeCase{R"({"params":{},"jsonrpc":"2.0","method":"a","params":[]})",
                   "duplicate field `params` at line 1 column 50"},
        DecodeCase{R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"a"})",
                   "duplicate field `jsonrpc` at line 1 column 26"},
        // Required members.
        DecodeCase{R"({"method":"ping","id":1})", "missing field `jsonrpc` at line 1 column 24"},
        DecodeCase{R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
        DecodeCase{"{}", "missing field `jsonrpc` at line 1 column 2"},
        // Wrong types.
        DecodeCase{R"({"jsonrpc":2,"method":"ping"})",
                   "invalid type: integer `2`, expected a string at line 1 column 12"},
        DecodeCase{R"({"jsonrpc":"2.0","method":null})",
                   "invalid type: null, expected a string at line 1 column 30"},
        DecodeCase{R"({"jsonrpc":"2.0","method":{"name":"ping"}})",
                   "invalid type: map, expected a string at line 1 column 27"},
        DecodeCase{R"({"jsonrpc":"2.0","method":["ping"]})",
                   "invalid type: sequence, expected a string at line 1 column 27"},
        DecodeCase{R"({"jsonrpc":true,"method":"ping"})",
                   "invalid type: boolean `true`, expected a string at line 1 column 15"},
        DecodeCase{R"({"jsonrpc":"2.0","method":1.5})",
                   "invalid type: floating point `1.5`, expected a string at line 1 column 29"},
        // Not a request object at all.
        DecodeCase{"5",
                   "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        DecodeCase{
            R"("ping")",
            "invalid type: string \"ping\", expected struct JsonRpcRequest at line 1 column 6"},
        DecodeCase{"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
        // Batches are not supported: the first element must be the jsonrpc string.
        DecodeCase{R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
                   "invalid type: map, expected a string at line 1 column 2"},
        DecodeCase{R"([1,"ping"])",
                   "invalid type: integer `1`, expected a string at line 1 column 2"},
        DecodeCase{"[]",
                   "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 "
                   "column 2"},
        DecodeCase{R"(["2.0"])",
                   "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 "
                   "column 7"},
        DecodeCase{R"(["2.0","ping",null,1,2])", "trailing characters at line 1 column 22"},
        DecodeCase{R"(["2.0","ping",null,1,{}])", "trailing characters at line 1 column 22"},
        // Syntax errors carry the shared parser wording.
        DecodeCase{R"({"jsonrpc":"2.0","method":"ping")",
                   "EOF while parsing an object at line 1 column 32"},
        DecodeCase{R"({"jsonrpc":"2.0","method":"ping"} x)",
                   "trailing characters at line 1 column 35"},
        DecodeCase{"", "EOF while parsing a value at line 1 column 0"}));

// Encodes a request with `id_text` as written, decodes it and serialises the
// response for that id.
std::string echoed(const std::string& id_text) {
  // The id text is spliced in raw, so it must itself be valid JSON for the decode to succeed;
  // otherwise the returned text names the decode failure.
  const auto request = decode_request(R"({"jsonrpc":"2.0","method":"ping","id":)" + id_text + "}");
  if (!request) return "decode failed: " + request.error();
  // success_response takes the decoded id as it stands, so the id's own text decides what is
  // echoed.
  return serialize_response(success_response(request->id, JsonText::from_trusted("{}")));
}

TEST(JsonRpcId, EchoedAsWritten) {
  // Numbers keep their written spelling, including 1.0, 1e3, -0 and values past 64 bits, and
  // strings come back re-escaped. Structured ids come out compact with sorted keys. Infinite
  // values inside them are written as 1e99999 and -1e99999, so the output still parses as JSON.
  const struct {
    const char* written;
    const char* echoed;
  } cases[] = {
      {"7", "7"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e3", "1e3"},
      {"-0", "-0"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("a\"b\u00e9\n")", "\"a\\\"b\xc3\xa9\\n\""},  // same string, our escaping
      {"true", "true"},
      {R"({ "b" : 1, "a" : [ 1.5 , 2 ] })", R"({"a":[1.5E0,2],"b":1})"},  // compact, sorted
      {"1e400", "1e400"},
      // Infinite inside a structured id: still JSON (found by fuzzing).
      {R"({"a":[1e400,-1e400]})", R"({"a":[1e99999,-1e99999]})"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echoed(c.written),
              std::string(R"({"jsonrpc":"2.0","result":{},"id":)") + c.echoed + "}")
        << c.written;
  }
}

// Responses put jsonrpc first, then error or result, then id. Parse errors carry code -32700, a
// null id, and the decoder's message after "Parse error: ".
TEST(JsonRpcResponse, MembersInDeclaredOrder) {
  EXPECT_EQ(
      serialize_response(
          error_response(JsonText::string("x"), kMethodNotFound, "Method not found: \"q\"")),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: \"q\""},"id":"x"})");
  EXPECT_EQ(serialize_response(invalid_utf8_response()),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"},)"
            R"("id":null})");
  // A batch is refused by the decoder, and its error text is reused unchanged as the parse-error
  // message.
  const auto batch = decode_request(R"([{"jsonrpc":"2.0","method":"ping","id":1}])");
  ASSERT_FALSE(batch);
  EXPECT_EQ(serialize_response(parse_error_response(batch.error())),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: map, )"
            R"(expected a string at line 1 column 2"},"id":null})");
  // Result values are held as written: already sorted, never re-ordered.
  EXPECT_EQ(serialize_response(success_response(
                JsonText::integer(-1),
                JsonText::from_value(boost::json::parse(R"({"z":1,"a":{"y":2,"b":3}})")))),
            R"({"jsonrpc":"2.0","result":{"a":{"b":3,"y":2},"z":1},"id":-1})");
}

// mcp_success serialises the document compactly with sorted keys and wraps it in one text item
// with isError false. The newline is escaped twice: once inside the document, once as part of the
// string value.
TEST(McpToolResult, SuccessCarriesTheDocumentAsCompactSortedText) {
  const auto value =
      boost::json::parse(R"({"status":"ok","sequence":3,"list":[{"b":"\n","a":1}]})");
  EXPECT_EQ(serialize_response(mcp_success(JsonText::integer(4), value)),
            R"({"jsonrpc":"2.0","result":{"content":[{"text":)"
            R"("{\"list\":[{\"a\":1,\"b\":\"\\n\"}],\"sequence\":3,\"status\":\"ok\"}",)"
            R"("type":"text"}],"isError":false},"id":4})");
  // mcp_success_json embeds text that is already serialised as it stands, and a nullopt id is
  // written as null.
  EXPECT_EQ(serialize_response(mcp_success_json(std::nullopt, R"({"count":0})")),
            R"({"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":0}","type":"text"}],)"
            R"("isError":false},"id":null})");
}

// Tool failures are results, not JSON-RPC errors: response.error stays empty, and the message is
// prefixed with "Error: " inside an isError true result.
TEST(McpToolResult, ErrorIsAResultWithIsErrorTrue) {
  const auto response = mcp_error(JsonText::string("r1"), "missing required argument: tag");
  EXPECT_FALSE(response.error);
  EXPECT_EQ(serialize_response(response),
            R"({"jsonrpc":"2.0","result":{"content":[{"text":"Error: missing required argument: )"
            R"(tag","type":"text"}],"isError":true},"id":"r1"})");
}

}  // namespace
}  // namespace kestrune::mcp_server
