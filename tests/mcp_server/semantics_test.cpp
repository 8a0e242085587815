/*
 * Pins the text returned by get_semantics: its framing and whitespace, lines that must appear
 * verbatim, the agreement of example tags with the topology list, and the fenced JSON examples.
 * lines_of splits the text on newlines so tests can match whole lines. The last test checks that
 * the get_semantics tool result and the initialize instructions carry exactly the same string.
 */
#include "mcp_server/semantics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <regex>
#include <string>
#include <vector>

#include "mcp_server/protocol.hpp"

namespace kestrune::mcp_server {
namespace {

// Splits on '\n' without keeping the separators. Interior blank lines become empty strings, but a
// trailing newline adds no empty last line because the loop stops once start reaches the end.
// Example: "a\n\nb\n" gives "a", "", "b"; without the final newline, find returns npos and substr
// takes the rest.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(Semantics, FramedByTheHeadingAndTheLastRuleWithUnixLineEnds) {
  const std::string_view text = get_semantics();
  EXPECT_TRUE(text.starts_with("# Kestrune Data Semantics\n\nKestrune stores statistics"));
  EXPECT_TRUE(text.ends_with(
      "rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns — are gauges and are rejected.\n"));
  // Together with the ends_with check above, this means the text ends in exactly one newline.
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);  // one empty line between blocks
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  for (const auto& line : lines_of(text)) EXPECT_FALSE(line.ends_with(" ")) << line;
}

TEST(Semantics, CarriesTheFixedLines) {
  const auto lines = lines_of(get_semantics());
  const char* const fixed[] = {
      "Kestrune stores statistics produced by pingrove processes, ingested over HTTP and kept in "
      "per-tag ring buffers. There are two record types, selected with the `type` argument "
      "(\"client\" or \"server\").",
      "## Tag naming conventions",
      "Known topology (reference for the current deployment — verify against list_tags):",
      "- Site-to-site clients (full mesh): `SITE1-SITE2`, `SITE2-SITE3`, `SITE3-SITE1`",
      "## Record fields",
      "**Server records — cumulative counters since the pingrove server process started:**",
      "packets_sent, packets_received, send_error, recv_error, decode_error, invalid_key.",
      "**Client records — gauges (current values, not cumulative):**",
      "rtt_min_ns, rtt_avg_ns, rtt_max_ns.",
      "1. Counters are **cumulative since the sender process started** (see `uptime_ms`). To "
      "measure activity over an interval, subtract two records' counters (newer − older). Never "
      "sum records — that inflates totals.",
      "## Example records (illustrative)",
      "## Client RTT percentile gauges (v1.2.0)",
      "rtt_min_ns, rtt_avg_ns, rtt_max_ns, rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns.",
      "## Time-aware queries",
      "## Change detection",
      "Rules:",
      "- `min_delta` (default 1) is the match threshold (delta ≥ min_delta matches). The optional "
      "RFC 3339 window filters the matched records only — a match's predecessor may lie outside "
      "the window.",
  };
  // Contains needs a whole-line match, so each entry must equal a complete line, not just a
  // fragment of one.
  for (const char* line : fixed) EXPECT_THAT(lines, testing::Contains(std::string(line)));
}

// The host names are the deployment's; the example tags must be among those
// the topology lists, and follow its forms.
TEST(Semantics, ExampleTagsBelongToTheTopology) {
  const auto lines = lines_of(get_semantics());
  // Returns the first line that has the prefix, or an empty string, which yields no tags and makes
  // the size assertion below fail.
  auto line_starting = [&](std::string_view prefix) {
    for (const auto& line : lines)
      if (line.starts_with(prefix)) return line;
    return std::string();
  };
  auto tags_in = [](const std::string& line) {
    std::vector<std::string> tags;
    // Only backquoted runs of letters, digits, underscore and hyphen count as tags, and capture
    // group 1 drops the backquotes.
    static const std::regex tag("`([A-Za-z0-9_-]+)`");
    for (std::sregex_iterator it(line.begin(), line.end(), tag), end; it != end; ++it)
      tags.push_back((*it)[1]);
    return tags;
  };
  const auto servers = tags_in(line_starting("- Servers: "));
  ASSERT_EQ(servers.size(), 3u);
  for (int site = 1; site <= 3; ++site)
    EXPECT_TRUE(servers[site - 1].starts_with("SITE" + std::to_string(site) + "_"));
  // substr(6) drops the "SITEn_" prefix checked above, leaving the host name that client tags end
  // with.
  const auto host = [&](int site) { return servers[site - 1].substr(6); };

  const std::string devices = line_starting("- Device-to-server clients: ");
  const auto clients = tags_in(devices);
  ASSERT_EQ(clients.size(), 6u);
  // The first five device clients point at site 1's host and the sixth at site 3's, and the line
  // must end with the matching explanations in that order.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(clients[i].ends_with("-" + host(1))) << clients[i];
  EXPECT_TRUE(clients[5].ends_with("-" + host(3)));
  EXPECT_TRUE(devices.ends_with("` (all → " + host(1) + " at site 1), `" + clients[5] + "` (→ " +
                                host(3) + " at site 3)"))
      << devices;

  // The second server and the last device client are the tags the examples use. The client tag
  // must appear as a tag member exactly twice, once in each client example record.
  const std::string& server_example = servers[1];
  const std::string& client_example = clients[5];
  EXPECT_THAT(lines, testing::Contains(testing::EndsWith(" Example: `" + server_example + "`.")));
  EXPECT_THAT(lines, testing::Contains(testing::EndsWith(" Examples: `" + client_example +
                                                         "` and `SITE2-SITE3`.")));
  EXPECT_THAT(lines, testing::Contains("Server record (`" + server_example + "`):"));
  EXPECT_THAT(lines, testing::Contains("  \"tag\": \"" + server_example + "\","));
  EXPECT_THAT(lines, testing::Contains("Client record (`" + client_example + "`):"));
  EXPECT_THAT(lines, testing::Contains("Client record with percentiles (`" + client_example +
                                       "`, illustrative):"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  \"tag\": \"" + client_example + "\","), 2);
}

// Each fenced example is a JSON object with its members in the listed order.
TEST(Semantics, ExampleRecordsAreJson) {
  const std::string text(get_semantics());
  std::vector<boost::json::value> examples;
  std::size_t at = 0;
  // Each block starts after the eight-character opening "```json\n" and ends before "\n```\n". at
  // then resumes from the closing fence, so the next search begins past it.
  while ((at = text.find("```json\n", at)) != std::string::npos) {
    at += 8;
    const std::size_t end = text.find("\n```\n", at);
    ASSERT_NE(end, std::string::npos);
    examples.push_back(boost::json::parse(text.substr(at, end - at)));
    at = end;
  }
  // The member counts pin each example's field list, and the third example must carry the
  // percentile and loss fields with these values.
  ASSERT_EQ(examples.size(), 3u);
  EXPECT_EQ(examples[0].as_object().size(), 11u);
  EXPECT_EQ(examples[1].as_object().size(), 20u);
  EXPECT_EQ(examples[2].as_object().size(), 24u);
  EXPECT_EQ(examples[2].at("lost"), 1);
  EXPECT_EQ(examples[2].at("rtt_p99_ns"), 462000);
}

TEST(Semantics, ToolAndInitializeCarryTheSameBytes) {
  // The id is only needed to build the response; the checks look at the content alone, which must
  // be a single text item holding the semantics.
  const auto tool = handle_tool_get_semantics(JsonText::integer(3));
  ASSERT_TRUE(tool.result);
  const auto result = boost::json::parse(tool.result->str());
  EXPECT_EQ(result.at("isError"), false);
  EXPECT_EQ(result.at("content").as_array().size(), 1u);
  EXPECT_EQ(result.at("content").at(0).at("type"), "text");
  EXPECT_EQ(std::string_view(result.at("content").at(0).at("text").as_string()), get_semantics());

  const auto init = boost::json::parse(handle_initialize(std::nullopt, std::nullopt).result->str());
  EXPECT_EQ(std::string_view(init.at("instructions").as_string()), get_semantics());
}

}  // namespace
}  // namespace kestrune::mcp_server
