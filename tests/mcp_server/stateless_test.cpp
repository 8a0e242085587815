// The stateless era of POST /mcp beside the handshake era on the same
// endpoint: its refusals, its answers, and how a request's era is told.

#include "mcp_server/stateless.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"

namespace kestrune::mcp_server::testing {
namespace {

constexpr const char* kMeta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                              R"("io.modelcontextprotocol/clientCapabilities":{}})";

// A stateless request body: `method`, `id` (JSON text, or null for a
// notification) and params holding `params_members` and kMeta.
std::string body(const std::string& method, const char* id,
                 const std::string& params_members = "") {
  std::string out = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{)" + params_members +
                    (params_members.empty() ? "" : ",") + kMeta + "}";
  if (id != nullptr) out += std::string(R"(,"id":)") + id;
  return out + "}";
}

Headers stateless_headers(const std::string& method, std::optional<std::string> name = {}) {
  Headers headers = kStreamableHeaders;
  headers.emplace_back("MCP-Protocol-Version", "2026-07-28");
  headers.emplace_back("Mcp-Method", method);
  if (name) headers.emplace_back("Mcp-Name", *name);
  return headers;
}

Headers without(Headers headers, const std::string& name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  return headers;
}

Headers with(Headers headers, const std::string& name, const std::string& value) {
  headers = without(std::move(headers), name);
  headers.emplace_back(name, value);
  return headers;
}

class StatelessEra : public McpServerFixture {
 protected:
  void SetUp() override {
    // Stands in for the tools: answers with the name it was asked for.
    tools_call = [](std::shared_ptr<const AppState>, boost::json::value params,
                    std::optional<JsonText> id, bool) -> boost::asio::awaitable<JsonRpcResponse> {
      co_return tool_result(std::move(id), std::string(params.at("name").as_string()), false);
    };
    start();
  }
};

TEST_F(StatelessEra, RefusalsCarryTheirCodeStatusAndTheRequestsId) {
  const std::string call_params = R"("name":"list_tags","arguments":{"type":"client"})";
  const std::string list = body("tools/list", "7");
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    int status;
    int code;
    const char* id;  // as echoed
  };
  const std::vector<Case> cases = {
      {"header absent", without(stateless_headers("tools/list"), "MCP-Protocol-Version"), list, 400,
       -32020, "7"},
      {"header of another revision",
       with(stateless_headers("tools/list"), "MCP-Protocol-Version", "2025-11-25"), list, 400,
       -32020, "7"},
      {"_meta missing", stateless_headers("tools/list"),
       R"({"jsonrpc":"2.0","method":"tools/list","id":0})", 400, -32602, "0"},
      {"_meta not an object", stateless_headers("tools/list"),
       R"({"jsonrpc":"2.0","method":"tools/list","params":{"_meta":[]},"id":"a"})", 400, -32602,
       R"("a")"},
      {"protocol version missing", stateless_headers("tools/list"),
       R"({"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}},"id":1})",
       400, -32602, "1"},
      {"client capabilities missing", stateless_headers("tools/list"),
       R"({"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}},"id":1})",
       400, -32602, "1"},
      {"client capabilities not an object", stateless_headers("tools/list"),
       R"({"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":true}},"id":1})",
       400, -32602, "1"},
      {"revision not answered",
       with(stateless_headers("tools/list"), "MCP-Protocol-Version", "2099-01-01"),
       R"({"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2099-01-01",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}},"id":1.50})",
       400, -32022, "1.50"},
      {"Mcp-Method absent", without(stateless_headers("tools/list"), "Mcp-Method"), list, 400,
       -32020, "7"},
      {"Mcp-Method of another method", stateless_headers("tools/call"), list, 400, -32020, "7"},
      {"Mcp-Name absent", stateless_headers("tools/call"), body("tools/call", "2", call_params),
       400, -32020, "2"},
      {"Mcp-Name of another tool", stateless_headers("tools/call", "get_latest"),
       body("tools/call", "2", call_params), 400, -32020, "2"},
      {"Mcp-Name in broken base64", stateless_headers("tools/call", "=?base64?bGlzdF90YWd?="),
       body("tools/call", "2", call_params), 400, -32020, "2"},
      {"Mcp-Name differs only in case", stateless_headers("tools/call", "List_tags"),
       body("tools/call", "2", call_params), 400, -32020, "2"},
      {"initialize is not of this era", stateless_headers("initialize"), body("initialize", "3"),
       404, -32601, "3"},
      {"ping is not of this era", stateless_headers("ping"), body("ping", "0"), 404, -32601, "0"},
      {"unknown method", stateless_headers("resources/list"), body("resources/list", "4"), 404,
       -32601, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = send("POST", "/mcp", c.headers, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_FALSE(res.header("mcp-session-id"));
    const auto answer = boost::json::parse(res.body);
    EXPECT_EQ(answer.at("error").at("code"), c.code) << res.body;
    EXPECT_EQ(res.body.substr(res.body.rfind(",\"id\":") + 6), std::string(c.id) + "}");
    if (c.code == -32022) {
      EXPECT_EQ(boost::json::serialize(answer.at("error").at("data")),
                R"({"requested":"2099-01-01","supported":["2026-07-28"]})");
    }
  }
}

TEST_F(StatelessEra, AnswersDiscoveryTheCatalogueAndToolCalls) {
  const auto discovered =
      send("POST", "/mcp", stateless_headers("server/discover"), body("server/discover", "1"));
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  const auto result = boost::json::parse(discovered.body).at("result").as_object();
  EXPECT_EQ(boost::json::serialize(result.at("supportedVersions")), R"(["2026-07-28"])");
  EXPECT_TRUE(result.at("capabilities").at("tools").is_object());
  EXPECT_FALSE(result.at("instructions").as_string().empty());
  EXPECT_EQ(result.at("resultType"), "complete");
  EXPECT_EQ(result.at("cacheScope"), "public");
  EXPECT_EQ(result.at("ttlMs"), kCatalogueTtlMs);
  EXPECT_EQ(result.at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "kestrune");

  const auto listed =
      send("POST", "/mcp", stateless_headers("tools/list"), body("tools/list", "2"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto tools = boost::json::parse(listed.body).at("result");
  EXPECT_EQ(tools.at("tools").as_array().size(), 10u);
  EXPECT_EQ(tools.at("tools").at(0).at("title"), "Store a stats report");
  EXPECT_EQ(tools.at("cacheScope"), "public");
  EXPECT_EQ(tools.at("resultType"), "complete");

  // The tool name in its base64 form is decoded before it is compared.
  const std::string params = R"("name":"list_tags","arguments":{"type":"client"})";
  for (const std::string name : {"list_tags", "=?base64?bGlzdF90YWdz?=", " list_tags "}) {
    SCOPED_TRACE(name);
    const auto called = send("POST", "/mcp", stateless_headers("tools/call", name),
                             body("tools/call", "3", params));
    ASSERT_EQ(called.status, 200) << called.body;
    EXPECT_FALSE(called.header("mcp-session-id"));
    const auto answer = boost::json::parse(called.body).at("result");
    EXPECT_EQ(answer.at("content").at(0).at("text"), "list_tags");
    EXPECT_EQ(answer.at("resultType"), "complete");
    EXPECT_FALSE(answer.as_object().contains("ttlMs"));
  }

  const auto notified = send("POST", "/mcp", stateless_headers("notifications/cancelled"),
                             body("notifications/cancelled", nullptr));
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
}

// What decides the era: the body's _meta revision, or the header naming the
// stateless revision. Everything else is the handshake era as before.
TEST_F(StatelessEra, TheBodyOrTheHeaderTellsTheEra) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"},"id":1})";
  auto res = send("POST", "/mcp", kStreamableHeaders, initialize);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(boost::json::parse(res.body).at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_TRUE(res.header("mcp-session-id"));

  // A handshake client's own _meta, without a revision in it, changes nothing.
  res = send("POST", "/mcp", with(kStreamableHeaders, "MCP-Protocol-Version", "2025-11-25"),
             R"({"jsonrpc":"2.0","method":"ping","params":{"_meta":{"progressToken":1}},"id":5})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"jsonrpc":"2.0","result":{},"id":5})");

  // A revision in _meta makes any request stateless, whatever its header says.
  res = send("POST", "/mcp", kStreamableHeaders, body("initialize", "6"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(boost::json::parse(res.body).at("error").at("code"), -32020);
  res = send("POST", "/mcp", with(kStreamableHeaders, "MCP-Protocol-Version", "1999-01-01"),
             body("tools/list", "6"));
  EXPECT_EQ(boost::json::parse(res.body).at("error").at("code"), -32020);

  // The stateless header makes a body without _meta stateless (and refused),
  // and one that does not decode a stateless parse error.
  res = send("POST", "/mcp", with(kStreamableHeaders, "MCP-Protocol-Version", "2026-07-28"),
             R"({"jsonrpc":"2.0","method":"ping","id":8})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(boost::json::parse(res.body).at("error").at("code"), -32602);
  res = send("POST", "/mcp", with(kStreamableHeaders, "MCP-Protocol-Version", "2026-07-28"), "{");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(boost::json::parse(res.body).at("error").at("code"), -32700);

  // An unknown header without a revision in the body stays the handshake
  // era's plain refusal.
  res = send("POST", "/mcp", with(kStreamableHeaders, "MCP-Protocol-Version", "2099-01-01"),
             R"({"jsonrpc":"2.0","method":"ping","id":9})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Unsupported MCP protocol version");
}

TEST(HeaderValue, PlainOrBase64Form) {
  EXPECT_EQ(decode_header_value("get_latest"), "get_latest");
  EXPECT_EQ(decode_header_value("=?base64?Z2V0X2xhdGVzdA==?="), "get_latest");
  EXPECT_EQ(decode_header_value("=?base64?Z2V0X2xhdGVzdA?="), std::nullopt);  // unpadded
  EXPECT_EQ(decode_header_value("=?base64?!!!!?="), std::nullopt);
  EXPECT_EQ(decode_header_value("=?base64?"), "=?base64?");  // not the form: taken as it is
  EXPECT_EQ(decode_header_value("=?base64??="), "");
}

}  // namespace
}  // namespace kestrune::mcp_server::testing
