/*
 * Runs the MCP core in-process and checks that its tools/call results match what the HTTP API
 * gives for the same queries. call_body builds a JSON-RPC body as text. answer runs
 * handle_mcp_request to completion on a private io_context and serialises the response.
 * tool_answer unpacks the single text item. ToolsTest seeds an AppServer before each test, and
 * most cases compare a tool's text byte for byte with the body of the equivalent HTTP GET.
 * ToolArguments adds a table-driven check for argument handling, and the plain TESTs build their
 * own servers to cover disabled gates, a full handler queue, dead storage, the tag limit and the
 * dispatch log line.
 */
#include "mcp_server/tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp_server/protocol.hpp"
#include "mcp_server/semantics.hpp"
#include "platform/log.hpp"
#include "support/app_server.hpp"
#include "support/payloads.hpp"

namespace kestrune::mcp_server {
namespace {

using kestrune::testing::AppServer;
using kestrune::testing::client_payload;
using kestrune::testing::server_payload;
using kestrune::testing::Storage;
using kestrune::testing::test_config;

// The serialised answer of the MCP core to one message body.
std::string answer(const McpContext& ctx, const std::string& body) {
  // A body that fails to decode comes back as text, not as an exception, so it shows up as a
  // mismatched string in the caller's EXPECT_EQ.
  auto request = decode_request(body);
  if (!request) return "decode failed: " + request.error();
  // Each call gets a fresh io_context whose run() returns once the spawned coroutine ends, so
  // answer is synchronous and no state carries over between calls.
  boost::asio::io_context io;
  // Stays empty if the coroutine completes with no response; the return line then yields "(none)"
  // instead of dereferencing it.
  std::optional<JsonRpcResponse> out;
  boost::asio::co_spawn(io, handle_mcp_request(ctx, std::move(*request)),
                        [&](std::exception_ptr e, std::optional<JsonRpcResponse> response) {
                          // Rethrowing from the completion handler makes a coroutine exception
                          // escape io.run() and fail the test, where it would otherwise be
                          // dropped.
                          if (e) std::rethrow_exception(e);
                          out = std::move(response);
                        });
  io.run();
  return out ? serialize_response(*out) : "(none)";
}

// A tools/call body; `arguments` is JSON text, or empty for no member.
std::string call_body(const std::string& tool, const std::string& arguments,
                      const std::string& id = "1") {
  // Assembles the params object as raw text and leaves its closing brace open: the final "}}"
  // closes params and then the envelope. For example, call_body("list_tags",
  // R"({"type":"server"})") gives
  // {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tags","arguments":{"type":"server"}}}.
  std::string params = R"({"name":")" + tool + '"';
  if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
  // `id` is spliced in as JSON text, so "1.5" becomes a number and R"("abc")" a string, which lets
  // tests check that the id's type is echoed.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}}";
}

// The two parts of a tool result; the default (false, empty text) is what tool_answer returns
// after it has already reported a malformed response.
struct ToolAnswer {
  bool is_error = false;
  std::string text;
};

// The one text item of a tool result; fails the test for any other shape.
ToolAnswer tool_answer(const std::string& raw) {
  // Uses ADD_FAILURE and EXPECT rather than ASSERT because gtest's ASSERT macros can only be used
  // in functions returning void.
  boost::json::value response;
  try {
    response = boost::json::parse(raw);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << raw;
    return {};
  }
  const auto* result = response.as_object().if_contains("result");
  // A JSON-RPC error response has no "result", so it fails here. A tool result must have exactly
  // two members, which the next lines read as "content" and "isError".
  if (result == nullptr || !result->is_object() || result->as_object().size() != 2) {
    ADD_FAILURE() << "not a tool result: " << raw;
    return {};
  }
  const auto& content = result->at("content").as_array();
  EXPECT_EQ(content.size(), 1u) << raw;
  EXPECT_EQ(content.at(0).at("type"), "text") << raw;
  return {result->at("isError").as_bool(), std::string(content.at(0).at("text").as_string())};
}

// The ten client reports of "probe-1": report i at second i with `sent` at i²,
// so the increase of `sent` over report i's predecessor is 2i − 1; and two
// server reports of "site_a".
constexpr int kReports = 10;

// Every test on this fixture starts from a freshly seeded AppServer, so counts and sequence
// numbers in the expected documents are known.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { seed(app); }

  // The method is static and takes the server as a parameter so it can seed any AppServer. Inside
  // this void function ASSERT_EQ stops the seeding at the first post not answered with 202.
  static void seed(AppServer& server) {
    for (int i = 0; i < kReports; ++i) {
      // Report i has sent = i*i, computed in 64 bits. For example, report 4 has 16 and report 3
      // has 9, an increase of 7 = 2·4 − 1, so the increases run 1, 3, 5, … and first reach 9 at
      // report 5.
      ASSERT_EQ(server.post(client_payload("probe-1", i, std::uint64_t(i) * i)).status, 202);
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(server.post(server_payload("site_a", i)).status, 202);
  }

  // The context is rebuilt on every call, so changing allow_collect inside a test takes effect on
  // the next call.
  McpContext context() { return McpContext{app.state(), allow_collect, handle_tools_call}; }

  // One full round trip: build the body, run the MCP core, and unpack the single text item.
  ToolAnswer call(const std::string& tool, const std::string& arguments) {
    return tool_answer(answer(context(), call_body(tool, arguments)));
  }

  // What the HTTP API answers to `target`, as the tool result it must equal:
  // a 200 body as the document, a 400 error as the error text.
  ToolAnswer http_equivalent(const std::string& target) {
    // Any status other than 200 or 400 is flagged, but the body is still parsed as an error
    // document.
    const auto res = app.get(target);
    if (res.status == 200) return {false, res.body};
    EXPECT_EQ(res.status, 400) << target << ": " << res.body;
    const auto body = boost::json::parse(res.body);
    // Tool errors carry the HTTP error message prefixed with "Error: ", the same form the tool
    // results use.
    return {true, "Error: " + std::string(body.at("error").as_string())};
  }

  AppServer app;
  // Defaults to true so the collect tool works unless a test turns it off.
  bool allow_collect = true;
};

// The same tag and type as a query string and as bare JSON members; kArgs has no braces, so cases
// wrap it with "{" + kArgs + "...}" and can append more members.
const std::string kQ = "tag=probe-1&type=client";
const std::string kArgs = R"("tag":"probe-1","type":"client")";

// One tool call and the HTTP query whose answer it must carry.
struct SameAsHttp {
  // The tool name, its arguments as JSON text, and the HTTP target whose 200 body the tool text
  // must equal.
  std::string tool;
  std::string arguments;
  std::string target;
};

// Every case, including the empty outcomes near the end, must succeed over HTTP. The tool must
// then return the identical document with isError false, so a divergence in either front end shows
// up.
TEST_F(ToolsTest, ToolResultsCarryTheHttpDocuments) {
  const std::vector<SameAsHttp> cases = {
      {"list_tags", R"({"type":"client"})", "/api/v1/tags?type=client"},
      {"list_tags", R"({"type":"server"})", "/api/v1/tags?type=server"},
      {"get_latest", "{" + kArgs + R"(,"limit":3})", "/api/v1/latest?" + kQ + "&limit=3"},
      {"get_oldest", "{" + kArgs + R"(,"limit":2})", "/api/v1/oldest?" + kQ + "&limit=2"},
      {"get_latest", R"({"tag":"site_a","type":"server","limit":5})",
       "/api/v1/latest?tag=site_a&type=server&limit=5"},
      {"dump_tag", "{" + kArgs + "}", "/api/v1/dump?" + kQ},
      {"get_sequence", "{" + kArgs + R"(,"seq":5,"limit":3,"direction":"backward"})",
       "/api/v1/sequence?" + kQ + "&seq=5&limit=3&direction=backward"},
      {"get_range",
       "{" + kArgs +
           R"(,"from":"2024-01-01T00:00:02Z","to":"2024-01-01T00:00:07Z","limit":3,)"
           R"("direction":"backward","event":"stats"})",
       "/api/v1/range?" + kQ +
           "&from=2024-01-01T00:00:02Z&to=2024-01-01T00:00:07Z&limit=3&direction=backward"
           "&event=stats"},
      {"get_changes",
       "{" + kArgs + R"(,"field":"sent","min_delta":9,"limit":3,"direction":"backward"})",
       "/api/v1/changes?" + kQ + "&field=sent&min_delta=9&limit=3&direction=backward"},
      {"get_status", "{" + kArgs + "}", "/api/v1/status?" + kQ},
      {"get_status", R"({"tag":"site_a","type":"server"})",
       "/api/v1/status?tag=site_a&type=server"},
      // Outcomes that are no error over MCP either: no buffer, nothing at
      // the anchor, an empty window, no change.
      {"get_latest", R"({"tag":"nobody","type":"client"})",
       "/api/v1/latest?tag=nobody&type=client"},
      {"get_status", R"({"tag":"nobody","type":"client"})",
       "/api/v1/status?tag=nobody&type=client"},
      {"get_changes", R"({"tag":"nobody","type":"client","field":"lost"})",
       "/api/v1/changes?tag=nobody&type=client&field=lost"},
      {"get_sequence", "{" + kArgs + R"(,"seq":99})", "/api/v1/sequence?" + kQ + "&seq=99"},
      {"get_range", "{" + kArgs + R"(,"event":"final"})", "/api/v1/range?" + kQ + "&event=final"},
      {"get_changes", "{" + kArgs + R"(,"field":"lost"})", "/api/v1/changes?" + kQ + "&field=lost"},
  };
  for (const auto& c : cases) {
    const auto http = app.get(c.target);
    // Stops the test if a case is itself an HTTP error, which keeps the table to queries both
    // front ends treat as successes.
    ASSERT_EQ(http.status, 200) << c.target;
    const auto got = call(c.tool, c.arguments);
    EXPECT_FALSE(got.is_error) << c.tool << " " << c.arguments;
    EXPECT_EQ(got.text, http.body) << c.tool << " " << c.arguments;
  }
  // The documents hold what they should, not merely the same as HTTP.
  EXPECT_EQ(call("get_latest", R"({"tag":"nobody","type":"client"})").text, R"({"records":[]})");
  // An unknown tag has no status at all: the document is an empty object, not an error.
  EXPECT_EQ(call("get_status", R"({"tag":"nobody","type":"client"})").text, "{}");
  // Only site_a was seeded as a server, so exactly one tag is listed.
  EXPECT_EQ(call("list_tags", R"({"type":"server"})").text,
            R"({"count":1,"tags":["site_a"],"type":"server"})");
}

// Checks the exact serialisation. The id is echoed with its JSON type, the document is embedded as
// an escaped string in content[0].text, and members appear as jsonrpc, result, id.
TEST_F(ToolsTest, TheResultEchoesTheIdAndWrapsTheDocumentAsText) {
  EXPECT_EQ(answer(context(), call_body("list_tags", R"({"type":"server"})", R"("abc")")),
            R"({"jsonrpc":"2.0","result":{"content":[{"text":)"
            R"("{\"count\":1,\"tags\":[\"site_a\"],\"type\":\"server\"}","type":"text"}],)"
            R"("isError":false},"id":"abc"})");
  // A tool failure is still a JSON-RPC result with isError true, not a JSON-RPC error. Here the
  // empty arguments lack the tag.
  EXPECT_EQ(answer(context(), call_body("get_latest", "{}", "1.5")),
            R"({"jsonrpc":"2.0","result":{"content":[{"text":)"
            R"("Error: missing required argument: tag","type":"text"}],"isError":true},"id":1.5})");
}

// One tool call and what it must answer: the error text (after "Error: "), or
// the same as the HTTP API answers `target`.
struct ArgumentCase {
  // `error` is the expected text after "Error: " and applies only when `target` is empty;
  // otherwise the HTTP answer for `target` decides.
  std::string tool;
  std::string arguments;
  std::string error;
  std::string target;
};

// The service's message for a limit of 0 or a limit it cannot parse; the cases below show both.
const std::string kLimitError = "limit must be a positive integer";
// The cases where a bad limit is ignored compare against this query, which carries no limit at
// all.
const std::string kLatest1 = "/api/v1/latest?" + kQ;  // limit 1

class ToolArguments : public ToolsTest {
 protected:
  // An empty target selects a fixed error text. Otherwise the tool must match http_equivalent,
  // which may itself be a 400, so service-side validation is checked against HTTP's own message
  // rather than a hard-coded one.
  void check(const std::vector<ArgumentCase>& cases) {
    for (const auto& c : cases) {
      const auto got = call(c.tool, c.arguments);
      const auto context = c.tool + " " + c.arguments;
      if (c.target.empty()) {
        EXPECT_TRUE(got.is_error) << context << " gave " << got.text;
        EXPECT_EQ(got.text, "Error: " + c.error) << context;
      } else {
        const auto expected = http_equivalent(c.target);
        EXPECT_EQ(got.is_error, expected.is_error) << context;
        EXPECT_EQ(got.text, expected.text) << context;
      }
    }
  }
};

// Arguments that are not an object (none at all, or an array) read like an object without the tag.
// A tag or type that is not a string is reported as missing. A string type is passed on, so the
// service's own check, including case sensitivity, answers as it would over HTTP.
TEST_F(ToolArguments, TagAndTypeAreStringsOrMissing) {
  check({
      {"get_latest", "", "missing required argument: tag", ""},
      {"get_latest", "[1]", "missing required argument: tag", ""},
      {"get_latest", R"({"type":"client"})", "missing required argument: tag", ""},
      {"get_latest", R"({"tag":"probe-1"})", "missing required argument: type", ""},
      // The tag is reported first, before any other reading.
      {"get_latest", R"({"tag":7,"type":null})", "missing required argument: tag", ""},
      {"get_oldest", R"({"tag":"probe-1","type":["client"]})", "missing required argument: type",
       ""},
      {"get_sequence", "{}", "missing required argument: tag", ""},
      {"get_range", R"({"tag":"probe-1","from":true})", "missing required argument: type", ""},
      {"get_changes", R"({"type":"client"})", "missing required argument: tag", ""},
      {"get_status", R"({"tag":"probe-1","type":{}})", "missing required argument: type", ""},
      {"dump_tag", R"({"type":"client"})", "missing required argument: tag", ""},
      {"dump_tag", R"({"tag":"probe-1"})", "missing required argument: type", ""},
      {"list_tags", R"({"tag":"probe-1"})", "missing required argument: type", ""},
      {"list_tags", R"({"type":1})", "missing required argument: type", ""},
      // The service's own type check.
      {"get_latest", R"({"tag":"probe-1","type":"Client"})", "",
       "/api/v1/latest?tag=probe-1&type=Client"},
      {"list_tags", R"({"type":"bogus"})", "", "/api/v1/tags?type=bogus"},
      {"get_status", R"({"tag":"probe-1","type":"bogus"})", "",
       "/api/v1/status?tag=probe-1&type=bogus"},
  });
}

// For the integer-reading tools, only a JSON integer that fits an unsigned 64-bit value is a
// limit. A string, a negative number, a fraction, an exponent form, -0, null, a bool or 2^64 is
// dropped, and the query runs as if no limit were given. Zero is passed on and refused by the
// service.
TEST_F(ToolArguments, IntegerLimitIsANonNegativeJsonInteger) {
  check({
      {"get_latest", "{" + kArgs + R"(,"limit":3})", "", "/api/v1/latest?" + kQ + "&limit=3"},
      // Anything but a non-negative integer counts as absent: limit 1.
      {"get_latest", "{" + kArgs + R"(,"limit":"5"})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":-3})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":5.0})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":1e3})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":-0})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":null})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":true})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":18446744073709551616})", "", kLatest1},
      {"get_latest", "{" + kArgs + R"(,"limit":0})", kLimitError, ""},
      // The whole unsigned 64-bit range is read, then bounded by the service.
      {"get_oldest", "{" + kArgs + R"(,"limit":18446744073709551615})",
       "limit 18446744073709551615 exceeds maximum 1000000 (configure "
       "endpoints.max_query_limit to raise)",
       ""},
      // The service checks the limit before the type.
      {"get_latest", R"({"tag":"probe-1","type":"bogus","limit":0})", kLimitError, ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":0,"limit":0})", kLimitError, ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":0,"limit":"4"})", "",
       "/api/v1/sequence?" + kQ + "&seq=0"},
  });
}

// seq follows the same integer rule, but it is required, so a dropped value reports the argument
// as missing. The direction is passed on only when it is a string, and the service rejects strings
// other than the two exact lowercase words.
TEST_F(ToolArguments, SequenceNeedsAnIntegerSeqAndTakesOnlyAStringDirection) {
  check({
      {"get_sequence", "{" + kArgs + "}", "missing required argument: seq", ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":-1})", "missing required argument: seq", ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":"12"})", "missing required argument: seq", ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":2.0})", "missing required argument: seq", ""},
      // seq is read before the direction.
      {"get_sequence", "{" + kArgs + R"(,"direction":"up"})", "missing required argument: seq", ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":4,"limit":3,"direction":"up"})",
       "invalid direction 'up': must be 'forward' or 'backward'", ""},
      {"get_sequence", "{" + kArgs + R"(,"seq":4,"limit":3,"direction":"Backward"})",
       "invalid direction 'Backward': must be 'forward' or 'backward'", ""},
      // A direction that is no string walks forward without complaint.
      {"get_sequence", "{" + kArgs + R"(,"seq":4,"limit":3,"direction":7})", "",
       "/api/v1/sequence?" + kQ + "&seq=4&limit=3"},
      {"get_sequence", "{" + kArgs + R"(,"seq":4,"limit":3,"direction":null})", "",
       "/api/v1/sequence?" + kQ + "&seq=4&limit=3"},
      {"get_sequence", "{" + kArgs + R"(,"seq":4,"limit":3,"direction":"backward"})", "",
       "/api/v1/sequence?" + kQ + "&seq=4&limit=3&direction=backward"},
      {"get_sequence", "{" + kArgs + R"(,"seq":18446744073709551615})", "",
       "/api/v1/sequence?" + kQ + "&seq=18446744073709551615"},
  });
}

// get_range turns optional arguments into query text. A string is taken as is, null as absent, and
// a number as its JSON text: 5 gives "5", 5.0 gives "5.0", and 1e3 gives "1000.0", as the
// direction messages show. The service then parses that text, so 5.0 fails as a limit. Bools,
// arrays and objects are refused with an error that names the argument.
TEST_F(ToolArguments, RangeReadsOptionalArgumentsAsText) {
  const std::string range = "/api/v1/range?" + kQ;
  check({
      // Numbers stand for their JSON text, which the service then parses.
      {"get_range", "{" + kArgs + R"(,"limit":"5"})", "", range + "&limit=5"},
      {"get_range", "{" + kArgs + R"(,"limit":5})", "", range + "&limit=5"},
      {"get_range", "{" + kArgs + R"(,"limit":"+5"})", "", range + "&limit=5"},
      {"get_range", "{" + kArgs + R"(,"limit":2.5})", kLimitError, ""},
      {"get_range", "{" + kArgs + R"(,"limit":5.0})", kLimitError, ""},
      {"get_range", "{" + kArgs + R"(,"limit":-1})", kLimitError, ""},
      {"get_range", "{" + kArgs + R"(,"limit":0})", kLimitError, ""},
      {"get_range", "{" + kArgs + R"(,"limit":null})", "", range},
      {"get_range", "{" + kArgs + R"(,"limit":true})", "argument 'limit' must be a string", ""},
      {"get_range", "{" + kArgs + R"(,"event":{}})", "argument 'event' must be a string", ""},
      {"get_range", "{" + kArgs + R"(,"direction":7})",
       "invalid direction '7': must be 'forward' or 'backward'", ""},
      {"get_range", "{" + kArgs + R"(,"direction":5.0})",
       "invalid direction '5.0': must be 'forward' or 'backward'", ""},
      {"get_range", "{" + kArgs + R"(,"direction":1e3})",
       "invalid direction '1000.0': must be 'forward' or 'backward'", ""},
      {"get_range", "{" + kArgs + R"(,"direction":-1})",
       "invalid direction '-1': must be 'forward' or 'backward'", ""},
      {"get_range", "{" + kArgs + R"(,"direction":"backward","limit":2})", "",
       range + "&direction=backward&limit=2"},
      // The readings run from, to, limit, direction, event; the first failure wins.
      {"get_range", "{" + kArgs + R"(,"event":[],"from":false})",
       "argument 'from' must be a string", ""},
      {"get_range", "{" + kArgs + R"(,"event":[],"to":[],"limit":{}})",
       "argument 'to' must be a string", ""},
      {"get_range", "{" + kArgs + R"(,"event":[],"direction":true})",
       "argument 'direction' must be a string", ""},
      // A bad argument type is found before the service's checks of the others.
      {"get_range", "{" + kArgs + R"(,"from":"yesterday","event":[]})",
       "argument 'event' must be a string", ""},
      // The service's own checks and messages.
      {"get_range", "{" + kArgs + R"(,"from":5})", "", range + "&from=5"},
      {"get_range", "{" + kArgs + R"(,"from":"2024-01-01T00:00:05Z","to":"2024-01-01T00:00:04Z"})",
       "", range + "&from=2024-01-01T00:00:05Z&to=2024-01-01T00:00:04Z"},
      {"get_range", "{" + kArgs + R"(,"event":"final","limit":3})", "",
       range + "&event=final&limit=3"},
      {"get_range", "{" + kArgs + R"(,"event":"start"})", "", range + "&event=start"},
  });
}

// field is a required string like tag and type. min_delta, limit, direction and from go through
// the same text reading as get_range, so 13 and "13" give the same query.
TEST_F(ToolArguments, ChangesNeedAFieldAndReadTheRestAsText) {
  const std::string changes = "/api/v1/changes?" + kQ;
  check({
      {"get_changes", "{" + kArgs + "}", "missing required argument: field", ""},
      {"get_changes", "{" + kArgs + R"(,"field":7})", "missing required argument: field", ""},
      {"get_changes", "{" + kArgs + R"(,"field":"rtt_avg_ns"})", "", changes + "&field=rtt_avg_ns"},
      {"get_changes", R"({"tag":"site_a","type":"server","field":"sent"})", "",
       "/api/v1/changes?tag=site_a&type=server&field=sent"},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","min_delta":0})",
       "min_delta must be a positive integer", ""},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","min_delta":13,"limit":10})", "",
       changes + "&field=sent&min_delta=13&limit=10"},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","min_delta":"13","limit":"10"})", "",
       changes + "&field=sent&min_delta=13&limit=10"},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","min_delta":true})",
       "argument 'min_delta' must be a string", ""},
      // min_delta is read before limit and direction.
      {"get_changes", "{" + kArgs + R"(,"field":"sent","direction":[],"min_delta":[]})",
       "argument 'min_delta' must be a string", ""},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","limit":false})",
       "argument 'limit' must be a string", ""},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","direction":"backward","limit":2})", "",
       changes + "&field=sent&direction=backward&limit=2"},
      {"get_changes", "{" + kArgs + R"(,"field":"sent","from":"2024-01-01T00:00:08Z"})", "",
       changes + "&field=sent&from=2024-01-01T00:00:08Z"},
  });
}

// An unknown tool is a JSON-RPC error with code -32601, the JSON-RPC 2.0 "method not found" code,
// rather than a tool result. Missing params, params that are not an object, and a name that is not
// a string all give the empty name. Names must match exactly, so a changed case or a trailing
// space is unknown.
TEST_F(ToolsTest, UnknownToolIsAJsonRpcError) {
  const std::pair<std::string, std::string> cases[] = {
      // No params, params that are no object, a name that is no string: the empty name.
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":[1]})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":5}})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{}}})", ""},
      {call_body("nope", "{}", "3"), "nope"},
      {call_body("Get_latest", "{" + kArgs + "}", "3"), "Get_latest"},
      {call_body("get_latest ", "{" + kArgs + "}", "3"), "get_latest "},
  };
  for (const auto& [body, name] : cases) {
    EXPECT_EQ(answer(context(), body),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown tool: )" + name +
                  R"("},"id":3})")
        << body;
  }
}

TEST_F(ToolsTest, GetSemanticsReturnsTheReferenceWhateverItsArguments) {
  // Empty, empty-object, extra-member and array arguments all give the same reference text.
  for (const std::string arguments : {"", "{}", R"({"topic":1})", "[]"}) {
    const auto got = call("get_semantics", arguments);
    EXPECT_FALSE(got.is_error);
    EXPECT_EQ(got.text, get_semantics());
  }
}

// `payload` as the JSON string the collect tool takes.
std::string payload_argument(const std::string& payload) {
  // Serialising the payload as a JSON string escapes its quotes, so the tool receives JSON text
  // inside a string member, as it requires.
  return "{\"payload\":" + boost::json::serialize(boost::json::value(payload)) + "}";
}

// The new report is stored like an HTTP post and gets sequence 10, after the ten seeded reports at
// 0 to 9. The buffer metadata then spans from report 0 at second 0 to the new one at second 30.
TEST_F(ToolsTest, CollectStoresThePayloadAsTheHttpEndpointDoes) {
  const std::string payload = client_payload("probe-1", 30, 900);
  const auto got = call("collect", payload_argument(payload));
  EXPECT_FALSE(got.is_error);
  EXPECT_EQ(got.text, R"({"sequence":10,"status":"ok"})");
  const std::string stored =
      R"({"metadata":{"capacity":16,"count":1,"max_sequence":10,"min_sequence":0,)"
      R"("newest_timestamp":"2024-01-01T00:00:30.000000000Z",)"
      R"("oldest_timestamp":"2024-01-01T00:00:00.000000000Z"},"records":[)" +
      kestrune::testing::record_json(payload, 10) + "]}";
  EXPECT_EQ(app.get("/api/v1/latest?" + kQ).body, stored);

  // A payload the parser refuses: its own text, as the HTTP endpoint gives it.
  const std::string bad = R"({"tag":"probe-1","timestamp":"2024-01-01T00:00:31Z"})";
  // The HTTP post of the bad payload is refused and adds nothing, which keeps `stored` valid for
  // the final comparison.
  const auto http = app.post(bad);
  ASSERT_EQ(http.status, 400);
  const auto refused = call("collect", payload_argument(bad));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            "Error: " + std::string(boost::json::parse(http.body).at("error").as_string()));

  // The payload is a string holding JSON, not the JSON itself.
  for (const std::string& arguments : {"{\"payload\":" + payload + "}", std::string("{}")}) {
    const auto missing = call("collect", arguments);
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "Error: missing required argument: payload");
  }
  // None of the refused calls stored anything.
  EXPECT_EQ(app.get("/api/v1/latest?" + kQ).body, stored);
}

// The disabled gate is checked before the arguments: valid, empty-object and absent arguments all
// get the same refusal. The tag list still shows only probe-1, so "newcomer" was never stored.
TEST_F(ToolsTest, CollectIsRefusedWhileDisabledAndStoresNothing) {
  allow_collect = false;
  const std::string payload = client_payload("newcomer", 0);
  for (const std::string& arguments :
       {payload_argument(payload), std::string("{}"), std::string("")}) {
    const auto got = call("collect", arguments);
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(
        got.text,
        "Error: collect is disabled via configuration (set mcp.allow_collect=true to enable)");
  }
  EXPECT_EQ(app.get("/api/v1/tags?type=client").body,
            R"({"count":1,"tags":["probe-1"],"type":"client"})");
}

// Builds its own server with dump off instead of using the fixture. The refusal comes even for
// absent arguments, so the gate precedes the tag and type checks.
TEST(ToolGates, DumpIsRefusedWhileDisabledBeforeItsArgumentsAreRead) {
  auto config = test_config();
  config.dump_enabled = false;
  AppServer app(config);
  ASSERT_EQ(app.post(client_payload("probe-1", 0)).status, 202);
  const McpContext ctx{app.state(), true, handle_tools_call};
  for (const std::string arguments : {R"({"tag":"probe-1","type":"client"})", "{}", ""}) {
    const auto got = tool_answer(answer(ctx, call_body("dump_tag", arguments)));
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(got.text,
              "Error: dump is disabled via configuration (set endpoints.dump=true to enable)");
  }
  // Only the dump is off.
  EXPECT_FALSE(
      tool_answer(answer(ctx, call_body("get_latest", R"({"tag":"probe-1","type":"client"})")))
          .is_error);
}

// Every tool that reaches the storage, with valid arguments for "probe-1".
std::vector<std::pair<std::string, std::string>> storage_calls() {
  const std::string args = R"("tag":"probe-1","type":"client")";
  return {
      {"collect", payload_argument(client_payload("probe-1", 40))},
      {"list_tags", R"({"type":"client"})"},
      {"get_latest", "{" + args + "}"},
      {"get_oldest", "{" + args + "}"},
      {"dump_tag", "{" + args + "}"},
      {"get_sequence", "{" + args + R"(,"seq":0})"},
      {"get_range", "{" + args + "}"},
      {"get_changes", "{" + args + R"(,"field":"sent"})"},
      {"get_status", "{" + args + "}"},
  };
}

// With a one-slot handler channel, a stalled storage and one occupied client request, every
// storage call finds the queue full and gets the overload text.
TEST(ToolOutcomes, BusyStorageIsAnOverloadError) {
  auto config = test_config();
  config.handler_channel_size = 1;
  AppServer app(config, Storage::Stalled);
  app.occupy_client_requests(1);  // the storage's queue is now full
  const McpContext ctx{app.state(), true, handle_tools_call};
  for (const auto& [tool, arguments] : storage_calls()) {
    const auto got = tool_answer(answer(ctx, call_body(tool, arguments)));
    EXPECT_TRUE(got.is_error) << tool;
    EXPECT_EQ(got.text, "Error: server overloaded, try again later") << tool;
  }
  // Argument errors are still answered at once.
  EXPECT_EQ(tool_answer(answer(ctx, call_body("get_latest", R"({"type":"client"})"))).text,
            "Error: missing required argument: tag");
}

// After kill_storage, each storage-bound tool gets the generic storage error text rather than an
// overload or a JSON-RPC error.
TEST(ToolOutcomes, StorageGoneIsAStorageError) {
  AppServer app;
  app.kill_storage();
  const McpContext ctx{app.state(), true, handle_tools_call};
  for (const auto& [tool, arguments] : storage_calls()) {
    const auto got = tool_answer(answer(ctx, call_body(tool, arguments)));
    EXPECT_TRUE(got.is_error) << tool;
    EXPECT_EQ(got.text, "Error: internal storage error") << tool;
  }
  // The service's validation still runs first.
  EXPECT_EQ(tool_answer(answer(ctx, call_body("list_tags", R"({"type":"nope"})"))).text,
            "Error: invalid type 'nope': must be 'client' or 'server'");
}

// With room for one client tag, the first collect gets sequence 0 on this unseeded server, and a
// second tag is refused with a message that names it.
TEST(ToolOutcomes, NewTagBeyondTheLimitIsRefusedByName) {
  auto config = test_config();
  config.client_count = 1;
  AppServer app(config);
  const McpContext ctx{app.state(), true, handle_tools_call};
  auto collect = [&](const std::string& tag) {
    return tool_answer(answer(ctx, call_body("collect", payload_argument(client_payload(tag, 0)))));
  };
  EXPECT_EQ(collect("first").text, R"({"sequence":0,"status":"ok"})");
  const auto refused = collect("second");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "Error: storage full for tag 'second': maximum concurrent tags reached");
}

// Captures JSON log output at debug level for the MCP server, then resets logging so later tests
// do not write into this local string after it is gone.
TEST_F(ToolsTest, EveryCallLogsItsDispatchLine) {
  std::string captured;
  log::Settings settings;
  settings.format = log::Format::Json;
  settings.filter = "kestrune::mcp_server=debug";
  settings.out = &captured;
  log::init(settings);
  call("get_status", "{" + kArgs + "}");
  call("get_latest", "{}");
  // No params and an unknown tool are both logged, with the empty name and "nope"; an argument
  // error also still logs the dispatch.
  answer(context(), R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})");
  answer(context(), call_body("nope", ""));
  log::init(log::Settings{});

  const char* expected[] = {
      R"("message":"MCP tools/call dispatch","tool":"get_status"})",
      R"("message":"MCP tools/call dispatch","tool":"get_latest"})",
      R"("message":"MCP tools/call dispatch","tool":""})",
      R"("message":"MCP tools/call dispatch","tool":"nope"})",
  };
  // Each expected line is searched from the start of the previous match, so the four lines must
  // appear in call order.
  std::size_t from = 0;
  for (const char* line : expected) {
    const auto at = captured.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << "\nin\n" << captured;
    from = at;
  }
}

}  // namespace
}  // namespace kestrune::mcp_server
