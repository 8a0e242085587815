// Hostile and slow clients over real sockets: a head dribbled byte by byte, a
// body that never ends, a client that never reads its answer, a connection
// flood beyond the descriptor limit and more SSE streams than the session cap.
// In each, other clients keep being served and nothing hangs for good.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"
#include "support/app_server.hpp"
#include "support/payloads.hpp"
#include "support/process.hpp"

namespace {

using namespace kestrune::testing;
using namespace std::chrono_literals;
using kestrune::mcp_server::testing::eventually;
using kestrune::mcp_server::testing::SseSession;

// A short whole-request time-out, so that cutting off takes a moment.
kestrune::cli::RuntimeConfig short_timeout_config() {
  auto config = test_config();
  config.request_timeout_secs = 1;
  return config;
}

bool health_is_served(std::uint16_t port) {
  RawClient client(port);
  client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  return client.read_response().status == 200;
}

// A socket whose receive buffer is as small as the kernel allows, set before
// connecting so the window stays small.
int connect_small_window(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the peer closes; the byte count, or -1 when nothing comes for
// `quiet` while the connection stays open.
long read_to_close(int fd, std::chrono::milliseconds quiet = 5s) {
  long total = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return -1;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += n;
  }
}

TEST(HostileClients, DribbledHeadIsCutOffWhileOthersAreServed) {
  AppServer app(short_timeout_config());
  RawClient dribbler(app.port());
  const std::string head = "GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(200, 'a');
  const auto start = std::chrono::steady_clock::now();
  bool cut_off = false;
  // One byte every 50 ms: the head would take 12 s to arrive.
  for (char c : head) {
    try {
      dribbler.send(std::string(1, c));
    } catch (const std::exception&) {
      cut_off = true;  // the connection is gone
      break;
    }
    if (dribbler.closed_by_peer(50ms)) {
      cut_off = true;
      break;
    }
    if (c == 'a' && std::chrono::steady_clock::now() - start < 500ms) {
      EXPECT_TRUE(health_is_served(app.port()));
    }
  }
  EXPECT_TRUE(cut_off);
  // Well before the head could have been finished (the time-out is 1 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(health_is_served(app.port()));
}

TEST(HostileClients, IdleKeepAliveConnectionIsNotCutOff) {
  // The clock starts with a request's first byte, not while a connection
  // waits for its next request.
  AppServer app(short_timeout_config());
  RawClient client(app.port());
  client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);
  std::this_thread::sleep_for(2500ms);
  client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);
}

TEST(HostileClients, BodyThatNeverEndsGetsTheTimeOutAnswer) {
  AppServer app(short_timeout_config());
  RawClient stalled(app.port());
  stalled.send(
      "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 500\r\n\r\n{\"tag\":");
  EXPECT_TRUE(health_is_served(app.port()));
  const auto res = stalled.read_response();  // within the test wait of 5 s
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.header("retry-after"));
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_EQ(app.get("/api/v1/tags?type=client").body, R"({"count":0,"tags":[],"type":"client"})");
}

TEST(HostileClients, ClientThatNeverReadsItsAnswerIsCutOff) {
  auto config = short_timeout_config();
  constexpr int kRecords = 24000;  // a dump of some 13 MB, more than socket buffers hold
  config.client_buffer_length = kRecords;
  AppServer app(config);
  {
    // Pipelined in batches, so that filling takes a moment.
    RawClient filler(app.port());
    for (int sent = 0; sent < kRecords;) {
      std::string batch;
      int n = 0;
      for (; n < 200 && sent + n < kRecords; ++n) {
        const std::string body = client_payload("big", (sent + n) % 60);
        batch +=
            "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      filler.send(batch);
      for (int i = 0; i < n; ++i) ASSERT_EQ(filler.read_response().status, 202);
      sent += n;
    }
  }

  const int fd = connect_small_window(app.port());
  const std::string request = "GET /api/v1/dump?type=client&tag=big HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The answer stalls in the socket buffers; meanwhile others are served.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(health_is_served(app.port()));
  std::this_thread::sleep_for(2s);
  // By now the server has given up on this client: what was buffered comes
  // out, then the connection ends, well short of the whole answer.
  RawClient reader(app.port());
  reader.send(request);
  const auto whole = reader.read_response();
  ASSERT_EQ(whole.status, 200);
  const long got = read_to_close(fd);
  ::close(fd);
  EXPECT_GE(got, 0) << "the connection was kept open";
  EXPECT_LT(static_cast<std::size_t>(got), whole.head.size() + whole.body.size());
}

// --- The binary itself, for what only a process shows.

std::string config_text(unsigned short port, const std::string& extra = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"request_timeout_secs":2})" + extra + "}";
}

TEST(HostileClients, ConnectionFloodBeyondTheDescriptorLimitDegradesThenRecovers) {
  const auto port = free_port();
  ChildProcess server({"/usr/bin/prlimit", "--nofile=64", "--", kestrune_binary(), "--config",
                       write_temp_file(config_text(port))},
                      {"NO_COLOR=1"});
  ASSERT_TRUE(server.wait_for_stdout("Starting server on")) << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(port));

  // Far more connections than the server has descriptors; each asks once.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 150; ++i) {
    flood.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(flood.back()->connected());  // the kernel's backlog takes them
    flood.back()->send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(server.wait_for_stdout("Too many open files")) << server.out();
  EXPECT_NE(server.out().find("accept failed"), std::string::npos);

  // Degraded: a newcomer waits in the backlog while every descriptor is held...
  RawClient newcomer(port);
  newcomer.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(newcomer.closed_by_peer(1500ms));

  // ...and is served once the flood has gone.
  flood.clear();
  EXPECT_EQ(newcomer.read_response().status, 200);
  EXPECT_TRUE(health_is_served(port));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.out().find("Shutdown complete"), std::string::npos);
}

TEST(HostileClients, SessionCapOnTheMcpListenerLeavesOtherClientsServed) {
  // 1025 streams plus the clients below, on both sides of the connections.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    if (limit.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors";
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const auto http_port = free_port();
  const auto mcp_port = free_port();
  ChildProcess server(
      {"/usr/bin/prlimit", "--nofile=4096", "--", kestrune_binary(), "--config",
       write_temp_file(
           config_text(http_port, R"(,"mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
                                      std::to_string(mcp_port) + "}"))},
      {"NO_COLOR=1"});
  ASSERT_TRUE(server.wait_for_stdout("MCP SSE server started successfully"))
      << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(http_port));

  std::vector<std::unique_ptr<SseSession>> sessions;
  for (int i = 0; i < 1024; ++i) {
    sessions.push_back(std::make_unique<SseSession>(mcp_port));
    ASSERT_EQ(sessions.back()->head().status, 200) << "stream " << i + 1;
  }
  // Past the cap: refused with the retry hint, and nothing else suffers.
  for (int i = 0; i < 3; ++i) {
    SseSession refused(mcp_port);
    EXPECT_EQ(refused.head().status, 503);
    EXPECT_EQ(refused.head().header("retry-after"), "5");
  }
  EXPECT_TRUE(health_is_served(http_port));
  RawClient streamable(mcp_port);
  streamable.send(kestrune::mcp_server::testing::request_text(
      "POST", "/mcp", kestrune::mcp_server::testing::kStreamableHeaders,
      R"({"jsonrpc":"2.0","method":"ping","id":1})"));
  const auto pinged = streamable.read_response();
  EXPECT_EQ(pinged.status, 200);
  EXPECT_NE(pinged.body.find(R"("result":{})"), std::string::npos) << pinged.body;
  // An established session still gets its answers.
  RawClient poster(mcp_port);
  poster.send(kestrune::mcp_server::testing::request_text(
      "POST", sessions.front()->message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":9})"));
  EXPECT_EQ(poster.read_response().status, 200);
  EXPECT_EQ(sessions.front()->next_event(),
            "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":9}\n\n");

  // Streams that end free their places.
  sessions.resize(1000);
  EXPECT_TRUE(eventually([&] { return SseSession(mcp_port).head().status == 200; }));
  sessions.clear();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
