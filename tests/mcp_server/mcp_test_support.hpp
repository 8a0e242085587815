#pragma once

// Test helpers for the MCP listener: the route table served on a test server,
// raw request builders, and an SSE session read chunk by chunk as it arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app_state.hpp"
#include "http/http_test_support.hpp"
#include "mcp_server/server.hpp"
#include "platform/log.hpp"

namespace kestrune::mcp_server::testing {

using platform::http::testing::RawClient;
using platform::http::testing::RawResponse;
using platform::http::testing::TestServer;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Basic credentials as a client sends them.
inline const std::string kMcpSecret = "s3cret";
inline const std::string kMcpCredential = "Basic bWNwOnMzY3JldA==";         // mcp:s3cret
inline const std::string kSenderCredential = "Basic cGluZ3JvdmU6czNjcmV0";  // pingrove:s3cret
inline const std::string kReaderCredential = "Basic Y2F1ZHJlbDpzM2NyZXQ=";  // caudrel:s3cret

// The Accept header a Streamable HTTP client sends.
inline const Headers kStreamableHeaders = {{"Accept", "application/json, text/event-stream"}};

inline std::string request_text(std::string_view method, std::string_view target,
                                const Headers& headers = {}, std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

// Polls `done` until it holds or the test wait runs out. For outcomes of work
// the server does after it has answered (a session's clean-up), which no reply
// announces.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + platform::http::testing::test_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Where the storage of these tests lives: its tasks never run, since the MCP
// tests reach no storage (tools/call is injected).
inline boost::asio::io_context& idle_storage() {
  static boost::asio::io_context ioc;
  return ioc;
}

inline std::shared_ptr<AppState> make_app_state(std::optional<std::string> mcp_secret = {}) {
  const auto ex = idle_storage().get_executor();
  return std::make_shared<AppState>(AppState{storage::ClientDispatcher::spawn(ex, 1, 1, 0, 1, 1),
                                             storage::ServerDispatcher::spawn(ex, 1, 1, 0, 1, 1), 5,
                                             1000, true, std::move(mcp_secret)});
}

// The MCP route table on a test server. Set the fields before start(); logs
// of the MCP target are captured (as JSON lines) when `capture_logs` is set.
class McpServerFixture : public ::testing::Test {
 protected:
  void start(std::size_t max_sessions = kMaxSessions) {
    if (capture_logs) {
      log::Settings settings;
      settings.format = log::Format::Json;
      settings.filter = "kestrune::mcp_server=debug";
      settings.out = &logs;
      log::init(settings);
    }
    state = McpServerState::with_max_sessions(app, allow_collect, max_sessions);
    state.tools_call = tools_call;
    if (keepalive_interval) state.keepalive_interval = *keepalive_interval;
    server.emplace(build_router(state).handler());
  }
  void TearDown() override {
    server.reset();
    if (capture_logs) log::init(log::Settings{});
  }

  // Stops the server threads so `logs` can be read.
  const std::string& stop_and_read_logs() {
    server->server().abort();
    server->join();
    return logs;
  }

  std::uint16_t port() const { return server->port(); }

  // One request on a connection of its own.
  RawResponse send(std::string_view method, std::string_view target, const Headers& headers = {},
                   std::string_view body = {}) {
    RawClient client(port());
    client.send(request_text(method, target, headers, body));
    return client.read_response(method == "HEAD");
  }

  std::shared_ptr<AppState> app = make_app_state();
  bool allow_collect = false;
  ToolsCallHandler tools_call;
  std::optional<std::chrono::steady_clock::duration> keepalive_interval;
  bool capture_logs = false;
  std::string logs;
  McpServerState state;
  std::optional<TestServer> server;
};

// An open GET /mcp/sse stream, read event by event.
class SseSession {
 public:
  explicit SseSession(std::uint16_t port, const Headers& headers = {}) : client_(port) {
    client_.send(request_text("GET", "/mcp/sse", headers));
    head_ = client_.read_response(/*head_request=*/true);
    if (head_.status == 200) first_ = next_event();
  }

  const RawResponse& head() const { return head_; }
  // The endpoint event, exactly as received.
  const std::string& first_event() const { return first_; }
  // The id named by the endpoint event.
  std::string id() const {
    const std::string prefix = "event: endpoint\ndata: /mcp/message/";
    return first_.substr(prefix.size(), first_.size() - prefix.size() - 2);
  }
  std::string message_path() const { return "/mcp/message/" + id(); }

  // The next event (one chunk per event); throws when the stream ends.
  std::string next_event() {
    auto chunk = client_.read_chunk();
    if (!chunk) throw std::runtime_error("stream ended");
    return *chunk;
  }
  bool closed_by_peer() { return client_.closed_by_peer(); }
  void close() { client_.close(); }

 private:
  RawClient client_;
  RawResponse head_;
  std::string first_;
};

inline bool is_session_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An io_context on a thread of its own, for spawn_server (a server's context
// is run by one thread).
class Runner {
 public:
  Runner() : thread_([this] { ioc.run(); }) {}
  ~Runner() {
    work_.reset();
    ioc.stop();
    thread_.join();
  }
  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc.get_executor()};
  std::thread thread_;
};

}  // namespace kestrune::mcp_server::testing
