// A full authenticated session against the binary with every debug line on,
// in both log formats: the secrets, the credentials sent and the wrong
// passwords tried never reach the logs or any answer, and each gate takes
// only its own user's credential.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"
#include "platform/base64.hpp"
#include "support/payloads.hpp"
#include "support/process.hpp"

namespace {

using namespace kestrune::testing;
using kestrune::mcp_server::testing::Headers;
using kestrune::mcp_server::testing::kStreamableHeaders;
using kestrune::mcp_server::testing::RawClient;
using kestrune::mcp_server::testing::RawResponse;
using kestrune::mcp_server::testing::request_text;
using kestrune::mcp_server::testing::SseSession;

// Each of the three secrets goes into the server's config below, and at the end each is searched
// for as a plain substring in every log line and every answer.
const std::string kSenderSecret = "Snd-9f3Kq7-pw";
const std::string kReaderSecret = "Rdr-2xL8m4-pw";
const std::string kMcpSecret = "Mcp-7hT1w5-pw";
// These passwords are used only in refused logins. They also join the forbidden list, so a refusal
// must not echo the password that was tried.
const std::vector<std::string> kWrongPasswords = {"Wrong-Guess-1a", "Wrong-Guess-2b"};

// Builds an HTTP Basic Authorization value: "Basic " followed by the Base64 of "user:password".
// forbidden() later cuts at the first space to get the Base64 part alone.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + kestrune::platform::encode_base64(user + ":" + password);
}

// Each user name is paired with its own secret. The calls below cross users with other users'
// secrets to show that each secret opens only its own gate.
const std::string kSender = basic("pingrove", kSenderSecret);
const std::string kReader = basic("caudrel", kReaderSecret);
const std::string kMcp = basic("mcp", kMcpSecret);

// Everything that must never be shown: the secrets, every credential sent
// (whole and its Base64 text alone) and the wrong passwords.
std::vector<std::string> forbidden(const std::vector<std::string>& credentials) {
  // The list starts with the three configured secrets, then adds the wrong passwords, then each
  // credential in two forms.
  std::vector<std::string> out = {kSenderSecret, kReaderSecret, kMcpSecret};
  out.insert(out.end(), kWrongPasswords.begin(), kWrongPasswords.end());
  for (const auto& c : credentials) {
    out.push_back(c);
    // For "Basic abc", find(' ') returns 5, so substr(6) yields "abc". A value with no space gives
    // npos, and npos + 1 wraps to 0, which repeats the whole value.
    out.push_back(c.substr(c.find(' ') + 1));
  }
  return out;
}

// Reads in binary mode, so the search covers the log exactly as the server wrote it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Call {
  const char* what;
  bool mcp;  // the MCP listener, else the HTTP API
  const char* method;
  std::string target;
  // Order matters here: the "first header counts" row sends a wrong credential before the right
  // one and still expects 401.
  std::vector<std::string> credentials;  // Authorization headers, in order
  std::string body;
  int status;
};

class SecuritySession : public ::testing::TestWithParam<const char*> {
 protected:
  // Sends each call on a fresh connection. Only the /mcp target on the MCP listener gets the
  // streamable headers. Every credential becomes its own Authorization header, in order. Only API
  // bodies get a JSON content type. The head and body of each answer are appended to seen for the
  // final search.
  RawResponse call(const Call& c) {
    Headers headers = c.mcp && c.target == "/mcp" ? kStreamableHeaders : Headers{};
    for (const auto& value : c.credentials) headers.emplace_back("Authorization", value);
    if (!c.body.empty() && !c.mcp) headers.emplace_back("Content-Type", "application/json");
    RawClient client(c.mcp ? mcp_port : http_port);
    client.send(request_text(c.method, c.target, headers, c.body));
    auto res = client.read_response();
    seen += res.head + "\n" + res.body + "\n";
    return res;
  }

  // Both ports are chosen before the server starts and are passed to the binary through the config
  // written in the test.
  unsigned short http_port = free_port();
  unsigned short mcp_port = free_port();
  std::string seen;  // every answer, as received
};

TEST_P(SecuritySession, NoCredentialEverReachesTheLogsOrAnAnswer) {
  const std::string format = GetParam();
  // The log file starts empty. The shell redirect below sends the server's stdout and stderr into
  // it.
  const std::string log_path = write_temp_file("", ".log");
  const std::string config = R"({"network":{"listen_address":"127.0.0.1","port":)" +
                             std::to_string(http_port) + R"(},"auth":{"pingrove_secret":")" +
                             kSenderSecret + R"(","caudrel_secret":")" + kReaderSecret +
                             R"(","mcp_secret":")" + kMcpSecret +
                             R"("},"mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
                             std::to_string(mcp_port) + "}}";
  // Output to a file: with every debug line on, a pipe nobody reads would
  // stall the server.
  ChildProcess server({"/bin/sh", "-c",
                       "exec " + kestrune_binary() + " --config " + write_temp_file(config) +
                           " --log-format " + format + " > " + log_path + " 2>&1"},
                      {"KESTRUNE_LOG=debug", "NO_COLOR=1"});
  // Requests are sent only after both listeners accept connections.
  ASSERT_TRUE(wait_for_port(http_port));
  ASSERT_TRUE(wait_for_port(mcp_port));

  const std::string wrong_sender = basic("pingrove", kWrongPasswords[0]);
  const std::string wrong_reader = basic("caudrel", kWrongPasswords[1]);
  const std::string wrong_mcp = basic("mcp", kWrongPasswords[0]);
  // Right password, wrong user: each secret opens only its own gate.
  const std::string reader_as_mcp = basic("mcp", kReaderSecret);
  const std::string mcp_as_reader = basic("caudrel", kMcpSecret);
  // After "Basic " comes a raw password instead of Base64. This row produces the invalid-base64
  // log line checked at the end.
  const std::string not_base64 = "Basic " + kWrongPasswords[1];
  const std::string payload = client_payload("probe-1", 0, 7);
  const std::string latest = "/api/v1/latest?type=client&tag=probe-1";
  const std::string call_latest =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_latest","arguments":{"tag":"probe-1","type":"client"}},"id":2})";

  // Each row carries the status it must get. The rows that expect 200 or 202 show that each gate
  // does open for its own credential, so the 401 rows test refusals and not a dead endpoint.
  const Call calls[] = {
      {"sender stores", false, "POST", "/api/v1/collect", {kSender}, payload, 202},
      {"sender, wrong password", false, "POST", "/api/v1/collect", {wrong_sender}, payload, 401},
      {"reader may not store", false, "POST", "/api/v1/collect", {kReader}, payload, 401},
      {"mcp may not store", false, "POST", "/api/v1/collect", {kMcp}, payload, 401},
      {"reader reads", false, "GET", latest, {kReader}, "", 200},
      {"reader, wrong password", false, "GET", latest, {wrong_reader}, "", 401},
      {"reader, not Base64", false, "GET", latest, {not_base64}, "", 401},
      {"sender may not read", false, "GET", latest, {kSender}, "", 401},
      {"mcp may not read", false, "GET", latest, {kMcp}, "", 401},
      {"mcp secret as reader", false, "GET", latest, {mcp_as_reader}, "", 401},
      {"first header counts", false, "GET", latest, {wrong_reader, kReader}, "", 401},
      {"mcp initialize",
       true,
       "POST",
       "/mcp",
       {kMcp},
       R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}},"id":1})",
       200},
      {"mcp tool call", true, "POST", "/mcp", {kMcp}, call_latest, 200},
      {"mcp, wrong password", true, "POST", "/mcp", {wrong_mcp}, call_latest, 401},
      {"reader on mcp", true, "POST", "/mcp", {kReader}, call_latest, 401},
      {"sender on mcp", true, "POST", "/mcp", {kSender}, call_latest, 401},
      {"reader secret as mcp", true, "POST", "/mcp", {reader_as_mcp}, call_latest, 401},
      {"sse, wrong password", true, "GET", "/mcp/sse", {wrong_mcp}, "", 401},
  };
  // Collects every credential sent, right or wrong, so that forbidden() covers all of them.
  std::vector<std::string> sent;
  for (const auto& c : calls) {
    const auto res = call(c);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    // Only successful MCP tool calls are checked for the tag. This shows they read the record
    // stored by the first row.
    if (c.mcp && c.status == 200 && c.body == call_latest) {
      EXPECT_NE(res.body.find("probe-1"), std::string::npos) << res.body;  // reached storage
    }
    sent.insert(sent.end(), c.credentials.begin(), c.credentials.end());
  }
  {
    // The tool call is posted to the session's message path, and its result must arrive as the
    // next event on the open stream. The stream's head and events are also added to seen.
    SseSession sse(mcp_port, {{"Authorization", kMcp}});
    ASSERT_EQ(sse.head().status, 200);
    seen += sse.head().head + "\n" + sse.first_event();
    const auto posted =
        call({"sse tool call", true, "POST", sse.message_path(), {kMcp}, call_latest, 200});
    EXPECT_EQ(posted.status, 200);
    const std::string event = sse.next_event();
    seen += event;
    EXPECT_NE(event.find("probe-1"), std::string::npos) << event;
    EXPECT_EQ(call({"sse post, wrong password",
                    true,
                    "POST",
                    sse.message_path(),
                    {wrong_mcp},
                    call_latest,
                    401})
                  .status,
              401);
  }

  // A SIGTERM must end the server with exit code 0. The logs are read only after the process has
  // exited.
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);
  const std::string logs = read_file(log_path);
  std::printf("[ %s ] %zu bytes of logs and %zu of answers searched\n", format.c_str(), logs.size(),
              seen.size());
  // The debug lines were really on, refusals included.
  for (const char* line : {"Auth succeeded", "Auth failed: credentials mismatch",
                           "Auth failed: invalid base64 in Authorization header", "MCP auth failed",
                           "Shutdown complete"}) {
    // These presence checks show that debug and refusal lines were really written, so the absence
    // checks below are meaningful.
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
  // Every forbidden string must be absent from both the logs and the collected answers.
  for (const auto& secret : forbidden(sent)) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "log shows " << secret;
    EXPECT_EQ(seen.find(secret), std::string::npos) << "an answer shows " << secret;
  }
}

// Runs the whole session twice, once per log format.
INSTANTIATE_TEST_SUITE_P(LogFormats, SecuritySession, ::testing::Values("pretty", "json"));

}  // namespace
