/*
 * Compares the MCP tool catalogue with a reviewed JSON file kept beside the test. The file is
 * compacted to wire form and must equal both the result text of a tools/list response and the
 * whole serialised response with id 1. A second test checks the tool count, the first and last
 * names, and the last tool's schema.
 */
#include "mcp_server/catalogue.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::mcp_server {
namespace {

// The expected catalogue is kept pretty-printed for review, with its members
// in the order they go on the wire.
const std::filesystem::path kExpected =
    std::filesystem::path(__FILE__).parent_path() / "data" / "tools_list.json";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops the whitespace between tokens, keeping strings as they are.
std::string compact(const std::string& pretty) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(pretty[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      out.push_back(c);
    }
  }
  return out;
}

TEST(ToolCatalogue, MatchesTheExpectedDocumentByteForByte) {
  const std::string expected = read_file(kExpected);
  // An unreadable file gives an empty string. It is caught here, before it could show up as a
  // confusing mismatch.
  ASSERT_FALSE(expected.empty()) << "cannot read " << kExpected;
  const auto response = handle_tools_list(JsonText::integer(1));
  ASSERT_TRUE(response.result);
  EXPECT_EQ(response.result->str(), compact(expected));
  EXPECT_EQ(serialize_response(response),
            R"({"jsonrpc":"2.0","result":)" + compact(expected) + R"(,"id":1})");
}

TEST(ToolCatalogue, TenToolsFromCollectToGetSemantics) {
  // Reads the catalogue as a parsed value, so this test does not depend on the byte layout checked
  // above.
  const auto tools = tool_catalogue().at("tools").as_array();
  ASSERT_EQ(tools.size(), 10u);
  EXPECT_EQ(tools.front().at("name"), "collect");
  EXPECT_EQ(tools.back().at("name"), "get_semantics");
  EXPECT_EQ(tools.back().at("inputSchema"), boost::json::parse(R"({"type":"object"})"));
}

}  // namespace
}  // namespace kestrune::mcp_server
